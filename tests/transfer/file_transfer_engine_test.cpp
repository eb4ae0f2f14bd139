/*
 * Drives file transfer engines with messages and files and checks what they send, store and
 * report. A Station wraps one engine and records its output; some tests play the other side by
 * hand through deliver() and send(), while BackToBack feeds each of two engines what the other
 * emits and can alter it on the way. A good exchange runs offer, ack 0, chunks with their acks,
 * finish, complete; a cancel ends it early. The fixtures run on a manual executor, so tests decide
 * when work happens and timeouts take no real time; the last test uses two real queues instead.
 */
#include "transfer/file_transfer_engine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/manual_executor.h"
#include "base/serial_queue.h"
#include "protocol/localization.h"
#include "support/hex.h"
#include "support/temp_dir.h"
#include "transfer/download_marker.h"

namespace {

// An injected OpenSSL fault: this executable's EVP_MD_CTX_new comes before libcrypto's, so while a
// `DigestContextFault` exists every digest context fails to be made, as when OpenSSL is out of memory.
std::atomic<bool> digestContextFails{false};

// The flag does not count, so faults must not nest: the first one destroyed would switch the fault
// off for the others. Copies are deleted for the same reason.
struct DigestContextFault {
  DigestContextFault() { digestContextFails = true; }
  ~DigestContextFault() { digestContextFails = false; }
  DigestContextFault(const DigestContextFault&) = delete;
  DigestContextFault& operator=(const DigestContextFault&) = delete;
};

}  // namespace

extern "C" EVP_MD_CTX* EVP_MD_CTX_new() {
  using Real = EVP_MD_CTX* (*)();
  // RTLD_NEXT looks past this executable for the next definition of the name, which is
  // libcrypto's; a plain lookup could find this function again and recurse. The static is set up
  // once, even with several threads calling.
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "EVP_MD_CTX_new"));
  // The flag is read on each call, so a fault can begin and end while the looked-up function stays
  // the same.
  if (digestContextFails || real == nullptr) return nullptr;
  return real();
}

namespace velorine::transfer {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using base::Uuid;
using protocol::TransferAck;
using protocol::TransferCancel;
using protocol::TransferChunk;
using protocol::TransferComplete;
using protocol::TransferFinish;
using protocol::TransferMessage;
using protocol::TransferOffer;
using testing::TempDir;
namespace fs = std::filesystem;

// Signed like the offsets in the messages, so sums and comparisons with them mix no signed and
// unsigned values.
constexpr std::int64_t kChunk = static_cast<std::int64_t>(kMaxChunkSize);

std::string turkish(std::string_view key) { return protocol::localizedTurkish(key); }

Bytes sha256(base::ByteView bytes) {
  // SHA-256 gives 32 bytes, and EVP_Digest writes into the buffer without growing it.
  Bytes digest(32);
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

// Bytes that differ from one offset to the next, so a chunk out of place shows.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  // i * 7 alone would repeat after 256 bytes, and so look the same at the start of each chunk. The
  // i / 251 term shifts it: offset 0 gives 0, offset 256 gives 1, and offset 65,536 gives 261 &
  // 0xFF = 5.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every file, folder and link under `root`, relative to it; links are not followed.
std::set<std::string> entries(const fs::path& root) {
  std::set<std::string> out;
  std::error_code error;
  // The error_code forms do not throw: a root that does not exist gives an empty set, just like an
  // empty folder, and a failed step ends the walk with what was found so far.
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

std::string attribute(const fs::path& path, std::string_view name) {
  std::array<char, 256> value{};
  const ssize_t length = ::getxattr(path.c_str(), std::string(name).c_str(), value.data(), value.size());
  return length < 0 ? "<none>" : std::string(value.data(), static_cast<std::size_t>(length));
}

// A short description of a message for comparisons: the case and its numbers, never the bytes.
std::string describe(const TransferMessage& message) {
  // The tests compare these strings literally, so a change of wording here has to be made in their
  // expectations too. Identifiers are left out, and tests that care about them ask transferID().
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, TransferOffer>) return "offer " + m.name + " " + std::to_string(m.size);
        if constexpr (std::is_same_v<T, TransferChunk>) {
          return "chunk " + std::to_string(m.offset) + "+" + std::to_string(m.data.size());
        }
        // The digest is spelled out in full, so a comparison of a finish also checks the hash the
        // sender computed.
        if constexpr (std::is_same_v<T, TransferFinish>) return "finish " + testing::hex(m.digest);
        if constexpr (std::is_same_v<T, TransferAck>) return "ack " + std::to_string(m.offset);
        if constexpr (std::is_same_v<T, TransferComplete>) return "complete";
        if constexpr (std::is_same_v<T, TransferCancel>) return "cancel " + m.reason;
      },
      message);
}

std::vector<std::string> describe(const std::vector<TransferMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(describe(m));
  return out;
}

// Identifiers that a test can predict: `prefix` tells the engines apart, the last byte counts.
Uuid numberedId(std::uint8_t prefix, std::uint8_t number) {
  std::array<std::uint8_t, 16> bytes{};
  // The prefixes in use are 0x10 for the local engine, 0x20 for the peer, 0x30 for stations made
  // inside a test and 0xEE for transfers the test itself offers, so identifiers from different
  // sources cannot collide.
  bytes[0] = prefix;
  bytes[15] = number;
  return Uuid(bytes);
}

// One engine on virtual time with everything it does recorded.
struct Station {
  // The callbacks below capture this, so a station must stay where it is and its engine must be
  // closed before it goes.
  Station(std::shared_ptr<base::ManualExecutor> executor, fs::path directory, std::uint8_t idPrefix,
          FileTransfer::PrepareReceived prepare = {})
      : prefix(idPrefix) {
    engine = FileTransferEngine::create(
        std::move(directory), std::move(prepare),
        [this](const TransferMessage& message) {
          // Recorded before it is forwarded, so the list keeps the order of sending whatever the
          // other side does with the message.
          emitted.push_back(message);
          if (forward) forward(message);
        },
        {std::move(executor), [this] { return numberedId(prefix, ++idsTaken); }});
    engine->setHooks({
        .onProgress = [this](const std::string&, double fraction) { progress.push_back(fraction); },
        .onReceived = [this](const fs::path& location) { received.push_back(location); },
        .onSent = [this](const std::string& name) { sent.push_back(name); },
        .onError = [this](const std::string& text) { errors.push_back(text); },
    });
  }

  // The identifier the engine takes next (a partial file's or a folder's name when it receives).
  Uuid nextId() const { return numberedId(prefix, static_cast<std::uint8_t>(idsTaken + 1)); }

  std::uint8_t prefix;
  // Counts up before use, so the first identifier ends in 1; nextId() gives the coming one without
  // using it up. The number is cut to one byte, so identifiers would repeat after 256.
  int idsTaken = 0;
  std::shared_ptr<FileTransferEngine> engine;
  // Empty unless a fixture sets it: messages are then just recorded and the test plays the other
  // side.
  std::function<void(const TransferMessage&)> forward;
  std::vector<TransferMessage> emitted;
  std::vector<double> progress;
  std::vector<fs::path> received;
  std::vector<std::string> sent;
  std::vector<std::string> errors;
};

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Closing lets go of the hooks, which point into the stations.
    for (auto* station : {&local, &peer}) station->engine->close();
    // Work still queued has to run now, because the stations it may reach are destroyed right
    // after this function.
    executor->runUntilIdle();
  }

  // Hands `message` to the local engine as if the peer had sent it, and lets it act.
  void deliver(TransferMessage message) {
    // Running the executor after each message means the answer is already recorded when the next
    // line of a test looks at it.
    local.engine->handle(std::move(message));
    executor->runUntilIdle();
  }
  std::vector<std::string> emitted() const { return describe(local.emitted); }
  std::string lastEmitted() const { return local.emitted.empty() ? "<nothing>" : describe(local.emitted.back()); }

  fs::path source(const std::string& name, const Bytes& bytes) {
    const auto path = files.path() / name;
    writeFile(path, bytes);
    return path;
  }
  void send(const fs::path& path) {
    local.engine->send(path);
    executor->runUntilIdle();
  }

  // Declaration order matters from here on: the stations below are built from the executor and the
  // folders, so these must come first. Destruction runs the other way, and the stations go before
  // what they use.
  std::shared_ptr<base::ManualExecutor> executor = std::make_shared<base::ManualExecutor>();
  TempDir files;  // what the tests send
  TempDir home;   // holds the receive folder
  // Not created here; the first accepted offer has to make it, and one test blocks exactly that.
  const fs::path inbox = home.path() / "Downloads" / "Velorine";
  std::vector<std::string> markerLog;
  Station local{executor, inbox, 0x10, downloadMarker("velorine://test-phone", [this](const std::string& line) {
                                     markerLog.push_back(line);
                                   })};
  Station peer{executor, home.path() / "peer-inbox", 0x20};
  // The identifier under which tests offer a file to the local engine. When the engine sends, it
  // picks its own, which tests read from its offer.
  const Uuid id = numberedId(0xEE, 1);
};

// ---- names ----

TEST(TransferName, Table) {
  struct Row {
    std::string name;
    bool valid;
  };
  const std::string turkishS = "\xC5\x9F";  // ş, two bytes
  std::string of180;
  // 90 times two bytes is 180 bytes but just 90 characters, so the rows with this name show that
  // the limit counts bytes.
  for (int i = 0; i < 90; ++i) of180 += turkishS;
  // The name with a zero byte gives its length, since a string made from the bare literal would
  // stop at the zero. The literals split in two keep a following letter such as b or f out of the
  // hex escape, which would otherwise take it as another digit.
  const Row rows[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"/etc/passwd", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\xE2\x80\x8D" "b", false},          // zero-width joiner
      {"invoice\xE2\x80\xAE" "fdp.exe", false},  // right-to-left override
      {"bad\xC3", false},                     // not UTF-8
      {of180 + "a", false},                   // 181 bytes
      {std::string(181, 'x'), false},
      {of180, true},                          // exactly 180 bytes
      {std::string(180, 'x'), true},
      {".hidden", true},
      {"...", true},
      {"rapor 2024 (son).pdf", true},
      {"\xF0\x9F\x93\xB7 foto\xC4\x9F" "raf.jpg", true},  // 📷 fotoğraf.jpg
  };
  // Some names hold zero bytes, control characters or broken UTF-8, so a failure prints them
  // escaped.
  for (const auto& row : rows) EXPECT_EQ(isValidTransferName(row.name), row.valid) << ::testing::PrintToString(row.name);
}

// ---- two engines back to back ----

class BackToBack : public EngineTest {
 protected:
  // What the wire delivers of one message: by default the message itself.
  using Tamper = std::function<std::vector<TransferMessage>(const TransferMessage&)>;

  void SetUp() override {
    // The wire log takes the message as it was sent, before any tampering. The tamper function
    // then decides what arrives: an empty list loses the message, two entries repeat it, and a
    // changed copy corrupts it.
    peer.forward = [this](const TransferMessage& m) {
      wire.push_back(describe(m));
      for (auto& delivered : toLocal ? toLocal(m) : std::vector{m}) local.engine->handle(std::move(delivered));
    };
    local.forward = [this](const TransferMessage& m) {
      wire.push_back(describe(m));
      for (auto& delivered : toPeer ? toPeer(m) : std::vector{m}) peer.engine->handle(std::move(delivered));
    };
  }
  // The peer sends a file of these bytes to the local engine; answers where it landed.
  fs::path transfer(const std::string& name, const Bytes& bytes) {
    const auto path = source(name, bytes);
    peer.engine->send(path);
    executor->runUntilIdle();
    // These lists are compared whole, so a test that calls this twice must clear peer.sent in
    // between, and local.received too, because the first entry there is the one returned.
    EXPECT_EQ(peer.sent, std::vector<std::string>{name});
    EXPECT_EQ(local.errors, std::vector<std::string>{});
    EXPECT_EQ(peer.errors, std::vector<std::string>{});
    return local.received.empty() ? fs::path() : local.received.front();
  }

  std::vector<std::string> wire;  // both directions, in the order they were sent
  Tamper toLocal;
  Tamper toPeer;
};

TEST_F(BackToBack, EmptyFileIsAcceptedAndFinishedAtOnce) {
  const auto location = transfer("empty.txt", {});
  // With no bytes to send there is no chunk: the acceptance is followed directly by the finish,
  // which carries the digest of empty input.
  EXPECT_EQ(wire, (std::vector<std::string>{"offer empty.txt 0", "ack 0",
                                            "finish " + testing::hex(sha256({})), "complete"}));
  ASSERT_TRUE(fs::is_regular_file(location));
  EXPECT_EQ(fs::file_size(location), 0u);
}

TEST_F(BackToBack, FileOfOneFullChunkAndAHundredBytes) {
  // 65,536 + 100 bytes make two chunks. Both leave before the first ack comes back, because the
  // sender does not wait for each one. An ack names the end of what has arrived: 65,536, then
  // 65,636.
  const Bytes bytes = pattern(65'636);
  const auto location = transfer("data.bin", bytes);
  EXPECT_EQ(wire, (std::vector<std::string>{"offer data.bin 65636", "ack 0", "chunk 0+65536", "chunk 65536+100",
                                            "ack 65536", "ack 65636", "finish " + testing::hex(sha256(bytes)),
                                            "complete"}));
  EXPECT_EQ(readFile(location), bytes);
  EXPECT_EQ(local.progress.back(), 1.0);
  EXPECT_EQ(peer.progress.back(), 1.0);
}

TEST_F(BackToBack, ReceivedFileLandsInAFolderOfItsOwnPrivateMarkedAndNotExecutable) {
  const auto location = transfer("photo.jpg", pattern(1000));
  // The path is inbox, identifier, file name, so two steps up from the file lead to the inbox.
  EXPECT_EQ(location.parent_path().parent_path(), inbox);
  EXPECT_TRUE(Uuid::parse(location.parent_path().filename().string()));
  EXPECT_EQ(location.filename(), "photo.jpg");
  // Exactly the folder and the file: a partial file left behind would be a third entry.
  EXPECT_EQ(entries(inbox), (std::set<std::string>{location.parent_path().filename().string(),
                                                   (location.parent_path().filename() / "photo.jpg").string()}));
  struct stat info {};
  ASSERT_EQ(::stat(location.c_str(), &info), 0);
  // The mask keeps the set-user, set-group and sticky bits as well as the permissions, so none of
  // those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(attribute(location, kOriginAttribute), "velorine://test-phone");
  EXPECT_EQ(attribute(location, kPublisherAttribute), kPublisher);
  EXPECT_EQ(markerLog, std::vector<std::string>{});
}

TEST_F(BackToBack, SameNameTwiceGivesTwoFilesAndAtMostSixteenChunksAreUnacknowledged) {
  // 40 full chunks and 5 bytes more make 41 chunks, well over one window, so the sender has to
  // stop and wait for acks.
  const Bytes first = pattern(40 * kMaxChunkSize + 5);
  const auto a = transfer("same.bin", first);
  // Walks the log as a running balance: a chunk adds one, an ack takes one off, and the highest
  // value is kept. "ack 0" is the acceptance and answers no chunk, so it is not counted.
  std::int64_t sentEnd = 0, acked = 0, mostOutstanding = 0;
  for (const auto& line : wire) {
    if (line.starts_with("chunk ")) ++sentEnd;
    if (line.starts_with("ack ") && line != "ack 0") ++acked;
    mostOutstanding = std::max(mostOutstanding, sentEnd - acked);
  }
  EXPECT_EQ(sentEnd, 41);
  // Equality checks both sides of the limit: the window is really filled, and it is not exceeded.
  EXPECT_EQ(mostOutstanding, 16);

  // transfer() expects one sent name and returns the first received path, so the first file's
  // entries must go.
  peer.sent.clear();
  local.received.clear();
  const Bytes second = pattern(10);
  const auto b = transfer("same.bin", second);
  EXPECT_NE(a, b);
  EXPECT_EQ(readFile(a), first);
  EXPECT_EQ(readFile(b), second);
}

// A fault on the wire is found by one engine, which cancels; the other ends its side on that cancel without
// answering; the partial file is gone; and both engines take the next file.
TEST_F(BackToBack, FaultOnTheWireEndsBothSidesAndBothTakeTheNextFile) {
  // Builds a tamper function that changes the chunk at one offset and passes everything else on as
  // it is. The message is const, so the change works on a copy or builds new messages.
  const auto onChunkAt = [](std::int64_t offset, auto change) -> Tamper {
    return [offset, change](const TransferMessage& m) {
      auto* chunk = std::get_if<TransferChunk>(&m);
      if (!chunk || chunk->offset != offset) return std::vector{m};
      return change(*chunk);
    };
  };
  const auto onAcks = [](auto change) -> Tamper {
    return [change](const TransferMessage& m) {
      auto* ack = std::get_if<TransferAck>(&m);
      return ack ? change(*ack) : std::vector{m};
    };
  };
  // toLocal alters what the receiver gets and toPeer what the sender gets, so the row also decides
  // which engine finds the fault. The key is the English text, looked up in Turkish below.
  struct Row {
    const char* what;
    Tamper toLocal;
    Tamper toPeer;
    std::string key;
  };
  const std::vector<Row> rows = {
      {"a byte of a chunk flipped",
       onChunkAt(kChunk, [](TransferChunk c) { c.data[7] ^= 1; return std::vector<TransferMessage>{c}; }), {},
       "Could not verify file integrity."},
      {"a chunk grown to 65,537 bytes",
       onChunkAt(0, [](TransferChunk c) { c.data.push_back(0); return std::vector<TransferMessage>{c}; }), {},
       "Invalid file chunk."},
      {"a chunk repeated", onChunkAt(0, [](const TransferChunk& c) { return std::vector<TransferMessage>{c, c}; }), {},
       "Invalid file chunk."},
      {"the acceptance read as an ack of 1", {},
       onAcks([](TransferAck a) {
         // Other acks pass unchanged; the sender must refuse the exchange on its first answer.
         if (a.offset == 0) a.offset = 1;
         return std::vector<TransferMessage>{a};
       }),
       "Invalid transfer acceptance."},
      {"the first two acks lost and the third repeated", {},
       onAcks([](const TransferAck& a) {
         // The acks for 65,536 and 131,072 vanish. The one for 196,608 then covers three chunks at
         // once, which is allowed, but its repeat frees nothing and is refused.
         if (a.offset == kChunk || a.offset == 2 * kChunk) return std::vector<TransferMessage>{};
         if (a.offset == 3 * kChunk) return std::vector<TransferMessage>{a, a};
         return std::vector<TransferMessage>{a};
       }),
       "Invalid transfer acknowledgement."},
  };
  // Four chunks, the last of 10 bytes, fit in one window, so more messages are still on their way
  // when a fault in an early one is found.
  const Bytes bytes = pattern(3 * kMaxChunkSize + 10);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    wire.clear();
    local.errors.clear();
    peer.errors.clear();
    toLocal = row.toLocal;
    toPeer = row.toPeer;
    // Not through transfer(), which expects success. The source file is written anew for each row.
    peer.engine->send(source("faulty.bin", bytes));
    executor->runUntilIdle();

    const auto text = turkish(row.key);
    // One engine reports the fault it found and the other the reason carried by the cancel, so
    // both texts are the same.
    EXPECT_EQ(local.errors, std::vector<std::string>{text});
    EXPECT_EQ(peer.errors, std::vector<std::string>{text});
    EXPECT_EQ(std::count_if(wire.begin(), wire.end(), [](const auto& line) { return line.starts_with("cancel"); }), 1);
    EXPECT_EQ(wire.back(), "cancel " + text);  // nobody answers a cancel, nor what was in flight
    EXPECT_EQ(entries(inbox), std::set<std::string>{});
    EXPECT_TRUE(local.received.empty());
  }
  // An empty function makes the fixture pass messages on unchanged again.
  toLocal = toPeer = nullptr;
  peer.errors.clear();
  local.errors.clear();
  const auto location = transfer("next.bin", bytes);
  EXPECT_EQ(readFile(location), bytes);
}

// ---- receiving, with the test as the sender ----

TEST_F(EngineTest, DigestMismatchCancelsAndDeletesThePartialFile) {
  deliver(TransferOffer{id, "a.txt", 3});
  deliver(TransferChunk{id, 0, Bytes{1, 2, 3}});
  ASSERT_EQ(entries(inbox).size(), 1u);  // the hidden partial file
  // The digest belongs to 1, 2, 4 while 1, 2, 3 arrived, so the size is right and the content
  // alone is at fault.
  deliver(TransferFinish{id, sha256(Bytes{1, 2, 4})});
  const auto text = turkish("Could not verify file integrity.");
  EXPECT_NE(text, "Could not verify file integrity.");  // so every comparison below checks the lookup too
  EXPECT_EQ(emitted(), (std::vector<std::string>{"ack 0", "ack 3", "cancel " + text}));
  EXPECT_EQ(transferID(local.emitted.back()), id);
  EXPECT_EQ(local.errors, std::vector<std::string>{text});
  EXPECT_EQ(entries(inbox), std::set<std::string>{});
  EXPECT_TRUE(local.received.empty());
}

TEST_F(EngineTest, FinishBeforeEveryByteArrivedIsAnIntegrityFailure) {
  const Bytes part = pattern(10);
  deliver(TransferOffer{id, "a.txt", 20});
  deliver(TransferChunk{id, 0, part});
  // The digest is correct for the 10 bytes that arrived, but 20 were offered. A digest check alone
  // would pass here, so the length has to be checked as well.
  deliver(TransferFinish{id, sha256(part)});
  EXPECT_EQ(lastEmitted(), "cancel " + turkish("Could not verify file integrity."));
  EXPECT_EQ(entries(inbox), std::set<std::string>{});
}

TEST_F(EngineTest, ChunkTable) {
  struct Row {
    const char* what;
    std::vector<TransferChunk> chunks;  // after an offer of 200,000 bytes under `id`
    std::vector<std::string> answers;
  };
  const auto invalid = "cancel " + turkish("Invalid file chunk.");
  const Uuid other = numberedId(0xEE, 2);
  // In "past the size" three full chunks end at 196,608, which leaves 3,392 of the 200,000 bytes;
  // the last chunk has 3,393, one too many. In "a gap" the second chunk starts at 101 where 100 is
  // due. A chunk of another transfer gets no answer and leaves the reception as it was.
  const std::vector<Row> rows = {
      {"exactly 65,536 bytes", {{id, 0, pattern(65'536)}}, {"ack 65536"}},
      {"65,537 bytes", {{id, 0, pattern(65'537)}}, {invalid}},
      {"no bytes", {{id, 0, {}}}, {invalid}},
      {"repeated", {{id, 0, pattern(100)}, {id, 0, pattern(100)}}, {"ack 100", invalid}},
      {"a gap", {{id, 0, pattern(100)}, {id, 101, pattern(100)}}, {"ack 100", invalid}},
      {"past the size", {{id, 0, pattern(65'536)}, {id, 65'536, pattern(65'536)}, {id, 131'072, pattern(65'536)},
                         {id, 196'608, pattern(3'393)}},
       {"ack 65536", "ack 131072", "ack 196608", invalid}},
      {"another transfer's", {{other, 0, pattern(100)}}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir folder;
    Station station(executor, folder.path(), 0x30);
    station.engine->handle(TransferOffer{id, "big.bin", 200'000});
    // The whole row is queued before the executor runs, so chunks that follow one another directly
    // are handled in order.
    for (const auto& chunk : row.chunks) station.engine->handle(chunk);
    executor->runUntilIdle();
    auto answers = describe(station.emitted);
    // Removed so that the rows list the answers to chunks alone.
    answers.erase(answers.begin());  // the acceptance
    EXPECT_EQ(answers, row.answers);
    // The emptiness test comes first because back() on an empty list is undefined; the row without
    // answers needs it.
    const bool failed = !row.answers.empty() && row.answers.back() == invalid;
    EXPECT_EQ(station.errors.size(), failed ? 1u : 0u);
    EXPECT_EQ(entries(folder.path()).size(), failed ? 0u : 1u);  // the partial file, while it goes on
    // Even the receptions still under way must leave nothing after a close. The executor runs
    // here, while the station that the callbacks point to still exists.
    station.engine->close();
    executor->runUntilIdle();
    EXPECT_EQ(entries(folder.path()), std::set<std::string>{});
  }
}

TEST_F(EngineTest, SecondOfferIsRefusedUnderItsOwnIdWhileTheFirstGoesOn) {
  const Bytes bytes = pattern(50);
  const auto refused = "cancel " + turkish("Invalid file name, size or transfer state.");
  deliver(TransferOffer{id, "first.txt", 50});
  deliver(TransferChunk{id, 0, Bytes(bytes.begin(), bytes.begin() + 20)});
  // The second round reuses the identifier of the running transfer. The cancel then carries that
  // same identifier, yet the reception must go on and take its remaining 30 bytes.
  for (const Uuid& second : {numberedId(0xEE, 9), id}) {
    deliver(TransferOffer{second, "second.txt", 5});
    EXPECT_EQ(lastEmitted(), refused);
    EXPECT_EQ(transferID(local.emitted.back()), second);
  }
  deliver(TransferChunk{id, 20, Bytes(bytes.begin() + 20, bytes.end())});
  deliver(TransferFinish{id, sha256(bytes)});
  EXPECT_EQ(lastEmitted(), "complete");
  EXPECT_EQ(local.errors, std::vector<std::string>{});
  ASSERT_EQ(local.received.size(), 1u);
  EXPECT_EQ(readFile(local.received[0]), bytes);
}

TEST_F(EngineTest, OfferTable) {
  struct Row {
    std::string name;
    std::int64_t size;
    bool accepted;
  };
  // The size limit is inclusive: kMaxFileSize is accepted and one byte more is refused. Zero is a
  // valid size too, while a negative one is not.
  const Row rows[] = {
      {"ok.txt", 0, true},
      {"limit.bin", kMaxFileSize, true},
      {"../escape.txt", 5, false},
      {"a\tb", 5, false},
      {"neg.txt", -1, false},
      {"big.bin", kMaxFileSize + 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir folder;
    Station station(executor, folder.path(), 0x30);
    station.engine->handle(TransferOffer{id, row.name, row.size});
    executor->runUntilIdle();
    EXPECT_EQ(describe(station.emitted),
              std::vector<std::string>{row.accepted ? "ack 0"
                                                    : "cancel " + turkish("Invalid file name, size or transfer state.")});
    EXPECT_EQ(station.errors, std::vector<std::string>{});  // a refused offer is no failure of ours
    // An accepted offer already has its partial file, even for size 0, since the finish has not
    // come; a refused one leaves nothing.
    EXPECT_EQ(entries(folder.path()).size(), row.accepted ? 1u : 0u);
    station.engine->close();
    executor->runUntilIdle();
  }
}

TEST_F(EngineTest, ReceiveFolderThatCannotBeMadeRefusesTheOffer) {
  writeFile(home.path() / "Downloads", {});  // a file where the folder's parent should be
  deliver(TransferOffer{id, "a.txt", 1});
  const auto text = turkish("Could not allocate space for the file.");
  EXPECT_EQ(emitted(), std::vector<std::string>{"cancel " + text});
  // Unlike an offer refused for its name or size, this is a failure on the receiving side, so it
  // is reported locally as well as to the sender.
  EXPECT_EQ(local.errors, std::vector<std::string>{text});
}

// A fault of the host's own OpenSSL refuses the file it hits, on the phone's offer as on the user's choice,
// and must not end the process; the next file goes through once OpenSSL works again.
TEST_F(EngineTest, DigestThatCannotBeSetUpRefusesTheFileAndTheEngineGoesOn) {
  // Written before the fault begins, so the fault meets the engine and not the preparation of the
  // test.
  const auto path = source("out.bin", pattern(10));
  {
    DigestContextFault fault;
    deliver(TransferOffer{id, "in.txt", 3});
    send(path);
  }
  const auto cannotAllocate = turkish("Could not allocate space for the file.");
  EXPECT_EQ(emitted(), std::vector<std::string>{"cancel " + cannotAllocate});
  // The same fault gives two texts: the offer fails while the reception is set up, the send while
  // the file is being prepared. The send emits nothing, since the peer has not heard of it yet.
  EXPECT_EQ(local.errors, (std::vector<std::string>{cannotAllocate, turkish("Could not read the file.")}));
  EXPECT_TRUE(!fs::exists(inbox) || entries(inbox).empty());

  // The same identifier is accepted this time, so the refused offer has left no state behind.
  deliver(TransferOffer{id, "in.txt", 3});
  EXPECT_EQ(lastEmitted(), "ack 0");
  send(path);
  EXPECT_EQ(lastEmitted(), "offer out.bin 10");
}

// ---- receiving never writes outside its folder ----

class PlantedLinks : public EngineTest {
 protected:
  void SetUp() override {
    // The links are planted before any offer arrives, so the receive folder has to exist already.
    fs::create_directories(inbox);
    writeFile(target, Bytes{'k', 'e', 'e', 'p'});
  }
  // The target lies outside the inbox. A write that followed the link would change its content,
  // which expectTargetUntouched() would show.
  void plantLink(const fs::path& at) { fs::create_symlink(target, at); }
  void expectTargetUntouched() {
    EXPECT_EQ(readFile(target), (Bytes{'k', 'e', 'e', 'p'}));
  }
  void receive(const std::string& name, const Bytes& bytes) {
    deliver(TransferOffer{id, name, static_cast<std::int64_t>(bytes.size())});
    // An empty file has no chunk: sending one without bytes would be refused as invalid.
    if (!bytes.empty()) deliver(TransferChunk{id, 0, bytes});
    deliver(TransferFinish{id, sha256(bytes)});
  }

  TempDir elsewhere;
  const fs::path target = elsewhere.path() / "target";
};

TEST_F(PlantedLinks, LinkWithTheOfferedNameIsLeftAlone) {
  // Received files go into a folder of their own, so this name directly in the inbox is not the
  // place where the file is saved.
  plantLink(inbox / "report.pdf");
  const Bytes bytes = pattern(300);
  receive("report.pdf", bytes);
  ASSERT_EQ(local.received.size(), 1u) << lastEmitted();
  const auto folder = local.received[0].parent_path().filename().string();
  EXPECT_EQ(local.received[0], inbox / folder / "report.pdf");
  EXPECT_EQ(readFile(inbox / folder / "report.pdf"), bytes);
  EXPECT_TRUE(fs::is_symlink(inbox / "report.pdf"));
  // The planted link, the new folder and the file in it; the link is neither replaced nor removed.
  EXPECT_EQ(entries(inbox), (std::set<std::string>{"report.pdf", folder, folder + "/report.pdf"}));
  expectTargetUntouched();
}

TEST_F(PlantedLinks, LinkAtThePartialFilesNameRefusesTheOffer) {
  // The name is worked out before the offer, because the offer uses up the identifier.
  const auto partial = "." + local.nextId().toString() + ".partial";
  plantLink(inbox / partial);
  deliver(TransferOffer{id, "a.txt", 4});
  EXPECT_EQ(lastEmitted(), "cancel " + turkish("Could not allocate space for the file."));
  // The link itself must survive: the engine may not clear the way by deleting what it did not
  // make.
  EXPECT_EQ(entries(inbox), std::set<std::string>{partial});
  expectTargetUntouched();
}

TEST_F(PlantedLinks, LinkAtTheFileFoldersNameFailsTheSaveAndDeletesThePartialFile) {
  deliver(TransferOffer{id, "a.txt", 4});
  // Asked after the offer on purpose. The offer took number 1 for the partial file, so the next
  // one, number 2, will name the folder.
  const auto folder = local.nextId().toString();
  plantLink(inbox / folder);
  deliver(TransferChunk{id, 0, Bytes{1, 2, 3, 4}});
  deliver(TransferFinish{id, sha256(Bytes{1, 2, 3, 4})});
  const auto text = turkish("Could not save the file.");
  EXPECT_EQ(lastEmitted(), "cancel " + text);
  EXPECT_EQ(local.errors, std::vector<std::string>{text});
  // The planted link alone is left, so the partial file was cleaned up although the save failed.
  EXPECT_EQ(entries(inbox), std::set<std::string>{folder});
  expectTargetUntouched();
}

TEST_F(EngineTest, FailedMoveRemovesTheEmptyFolder) {
  const auto partial = inbox / ("." + local.nextId().toString() + ".partial");
  deliver(TransferOffer{id, "a.txt", 2});
  ASSERT_TRUE(fs::exists(partial));
  deliver(TransferChunk{id, 0, Bytes{1, 2}});
  // The bytes have been received by now, so the reception itself is complete and it is the save
  // that fails.
  fs::remove(partial);  // gone before the move
  deliver(TransferFinish{id, sha256(Bytes{1, 2})});
  EXPECT_EQ(lastEmitted(), "cancel " + turkish("Could not save the file."));
  // The folder meant for the file must go too, or each failed save would leave an empty one.
  EXPECT_EQ(entries(inbox), std::set<std::string>{});
}

TEST_F(EngineTest, RefusedPreparationFailsTheSave) {
  // Stands in for the marking step and refuses the file. A file that arrived whole must then still
  // be dropped, and the sender told.
  Station refusing(executor, inbox, 0x30, [](int) { return false; });
  refusing.engine->handle(TransferOffer{id, "a.txt", 2});
  refusing.engine->handle(TransferChunk{id, 0, Bytes{1, 2}});
  refusing.engine->handle(TransferFinish{id, sha256(Bytes{1, 2})});
  executor->runUntilIdle();
  EXPECT_EQ(describe(refusing.emitted).back(), "cancel " + turkish("Could not save the file."));
  EXPECT_EQ(entries(inbox), std::set<std::string>{});
  refusing.engine->close();
}

// ---- sending, with the test as the receiver ----

TEST_F(EngineTest, AckCoveringThreeChunksThenTheSameAckAgain) {
  const auto path = source("twenty.bin", pattern(20 * kMaxChunkSize));
  send(path);
  // The engine picked the identifier of its offer, and an ack has to carry the same one to count.
  deliver(TransferAck{transferID(local.emitted[0]), 0});
  const Uuid sending = transferID(local.emitted[0]);
  EXPECT_EQ(local.emitted.size(), 1u + 16u);  // the offer and a full window

  // An ack covers everything before its offset. Chunks 0 to 15 were out; freeing three lets 16, 17
  // and 18 go, so 16 are on their way again and the last starts at 18 * 65,536.
  deliver(TransferAck{sending, 3 * kChunk});
  EXPECT_EQ(local.emitted.size(), 1u + 16u + 3u);  // three freed, three more sent
  EXPECT_EQ(lastEmitted(), "chunk " + std::to_string(18 * kChunk) + "+65536");

  // This offset has been acknowledged already, so the ack frees nothing and breaks the exchange.
  deliver(TransferAck{sending, 3 * kChunk});
  const auto text = turkish("Invalid transfer acknowledgement.");
  EXPECT_EQ(lastEmitted(), "cancel " + text);
  EXPECT_EQ(local.errors, std::vector<std::string>{text});

  // The source is left alone, and the engine may send again.
  EXPECT_EQ(fs::file_size(path), 20u * kMaxChunkSize);
  send(path);
  EXPECT_TRUE(std::holds_alternative<TransferOffer>(local.emitted.back()));
}

TEST_F(EngineTest, AcknowledgementTable) {
  struct Row {
    const char* what;
    std::vector<std::int64_t> acks;  // for a file of 3 chunks
    std::string last;
  };
  const auto acceptance = "cancel " + turkish("Invalid transfer acceptance.");
  const auto acknowledgement = "cancel " + turkish("Invalid transfer acknowledgement.");
  // The first ack is the acceptance and must be exactly 0, so a chunk end is wrong there although
  // it would be right later. After that each ack must be a chunk end, lie beyond the last one and
  // not pass the end of the file. Jumping to 2 * kChunk is fine; going back to kChunk is not.
  const std::vector<Row> rows = {
      {"acceptance at 1", {1}, acceptance},
      {"acceptance at a chunk end", {kChunk}, acceptance},
      {"not a chunk end", {0, 100}, acknowledgement},
      {"past the end", {0, 4 * kChunk}, acknowledgement},
      {"backwards", {0, 2 * kChunk, kChunk}, acknowledgement},
      {"zero again", {0, 0}, acknowledgement},
      {"one by one", {0, kChunk, 2 * kChunk, 3 * kChunk}, "finish " + testing::hex(sha256(pattern(3 * kMaxChunkSize)))},
  };
  const auto path = source("three.bin", pattern(3 * kMaxChunkSize));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // This station just sends, so its receive folder does not matter.
    Station station(executor, home.path(), 0x30);
    station.engine->send(path);
    executor->runUntilIdle();
    // at() throws when no offer was made, which fails the test instead of reading past the end.
    const Uuid sending = transferID(station.emitted.at(0));
    for (auto offset : row.acks) station.engine->handle(TransferAck{sending, offset});
    executor->runUntilIdle();
    EXPECT_EQ(describe(station.emitted.back()), row.last);
    station.engine->close();
    executor->runUntilIdle();
  }
}

TEST_F(EngineTest, AfterFinishAcksAndForeignCompletesAreIgnored) {
  const Bytes bytes = pattern(10);
  send(source("ten.bin", bytes));
  const Uuid sending = transferID(local.emitted[0]);
  deliver(TransferAck{sending, 0});
  deliver(TransferAck{sending, 10});
  EXPECT_EQ(emitted(), (std::vector<std::string>{"offer ten.bin 10", "chunk 0+10", "finish " + testing::hex(sha256(bytes))}));
  // Both would be errors while chunks are still out: one repeats an offset, the other is no chunk
  // end. Once the finish has gone they are ignored.
  deliver(TransferAck{sending, 10});
  deliver(TransferAck{sending, 5});
  // A completion counts for the transfer it names; this one names another, so the file is not yet
  // reported as sent.
  deliver(TransferComplete{numberedId(0xEE, 7)});
  EXPECT_EQ(local.emitted.size(), 3u);
  EXPECT_TRUE(local.sent.empty());
  EXPECT_TRUE(local.errors.empty());
  deliver(TransferComplete{sending});
  EXPECT_EQ(local.sent, std::vector<std::string>{"ten.bin"});
}

TEST_F(EngineTest, CompleteBeforeFinishIsIgnored) {
  send(source("ten.bin", pattern(10)));
  const Uuid sending = transferID(local.emitted[0]);
  // Nothing has been accepted or sent at this point, so this cannot end the transfer; the
  // acceptance that follows still starts the chunks.
  deliver(TransferComplete{sending});
  deliver(TransferAck{sending, 0});
  EXPECT_TRUE(local.sent.empty());
  EXPECT_EQ(lastEmitted(), "chunk 0+10");
}

TEST_F(EngineTest, SecondSendWhileSendingIsRefusedLocally) {
  send(source("one.bin", pattern(10)));
  send(source("two.bin", pattern(10)));
  // The second file makes no message at all, and the first offer stays as it was.
  EXPECT_EQ(emitted(), std::vector<std::string>{"offer one.bin 10"});
  EXPECT_EQ(local.errors, std::vector<std::string>{turkish("A file is already being sent.")});
}

TEST_F(EngineTest, SendRefusalTable) {
  const auto cannotOpen = turkish("Could not open the file or it exceeds the size limit.");
  const auto regular = source("regular.txt", pattern(5));
  // The link leads to a file that is accepted under its own name, so its refusal is due to the
  // link alone.
  fs::create_symlink(regular, files.path() / "link.txt");
  fs::create_directory(files.path() / "folder");
  // Opening a pipe for reading normally blocks until someone writes, and that would hang the test
  // here.
  ASSERT_EQ(::mkfifo((files.path() / "pipe").c_str(), 0600), 0);
  source("tab\there.txt", pattern(5));
  // Sparse files: their size is what counts, not the disk space they take.
  for (const auto& [name, size] : {std::pair{"limit.bin", kMaxFileSize}, std::pair{"over.bin", kMaxFileSize + 1}}) {
    std::ofstream(files.path() / name).close();
    // Growing an empty file this way makes a hole, so no data has to be written to reach the size.
    fs::resize_file(files.path() / name, static_cast<std::uintmax_t>(size));
  }
  struct Row {
    std::string name;
    std::string offer;  // empty: refused
  };
  const Row rows[] = {
      {"regular.txt", "offer regular.txt 5"},
      {"limit.bin", "offer limit.bin " + std::to_string(kMaxFileSize)},
      {"over.bin", ""},
      {"link.txt", ""},
      {"folder", ""},
      {"pipe", ""},  // must not wait for a writer
      {"missing.txt", ""},
      {"tab\there.txt", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Station station(executor, home.path(), 0x30);
    station.engine->send(files.path() / row.name);
    executor->runUntilIdle();
    if (row.offer.empty()) {
      // A refusal on the sending side stays local: the user gets the error and the peer gets no
      // message.
      EXPECT_TRUE(station.emitted.empty());
      EXPECT_EQ(station.errors, std::vector<std::string>{cannotOpen});
    } else {
      EXPECT_EQ(describe(station.emitted), std::vector<std::string>{row.offer});
      EXPECT_TRUE(station.errors.empty());
    }
    station.engine->close();
    executor->runUntilIdle();
  }
}

TEST_F(EngineTest, FileThatShrankAfterTheOfferFailsTheRead) {
  const auto path = source("shrinks.bin", pattern(1000));
  send(path);
  // The offer promised 1,000 bytes. The next read gets the 10 that are left and sends them; after
  // that the file is at its end with 990 missing, so the transfer is cancelled.
  fs::resize_file(path, 10);
  deliver(TransferAck{transferID(local.emitted[0]), 0});
  const auto text = turkish("Could not read the file.");
  EXPECT_EQ(emitted(), (std::vector<std::string>{"offer shrinks.bin 1000", "chunk 0+10", "cancel " + text}));
  EXPECT_EQ(local.errors, std::vector<std::string>{text});
}

// ---- cancel, close, idle sweep ----

TEST_F(EngineTest, PeersCancelIsCutStrippedAndNotAnswered) {
  deliver(TransferOffer{id, "a.txt", 10});
  // An escape character, then "[2J", then a right-to-left override. The first and the last are to
  // be removed, while the printable part between them stays.
  std::string reason = "\x1B[2J\xE2\x80\xAE";
  for (int i = 0; i < 1000; ++i) reason += "\xC4\x9F\n";  // ğ and a line feed, a thousand times
  deliver(TransferCancel{id, reason});
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "\xC4\x9F";
  ASSERT_EQ(local.errors.size(), 1u);
  // The limit is 300 characters after stripping, not bytes: "[2J" takes three and leaves room for
  // 297 letters. expected holds 300 of them in 600 bytes, so 6 bytes come off.
  EXPECT_EQ(local.errors[0], "[2J" + expected.substr(0, expected.size() - 6));
  EXPECT_EQ(emitted(), std::vector<std::string>{"ack 0"});
  EXPECT_EQ(entries(inbox), std::set<std::string>{});

  // A cancel for no transfer is still reported; and the reception is over, so a new offer is taken.
  deliver(TransferCancel{numberedId(0xEE, 5), "Vazge\xC3\xA7ildi"});
  EXPECT_EQ(local.errors.back(), "Vazge\xC3\xA7ildi");
  // The identifier of the cancelled transfer may be used again.
  deliver(TransferOffer{id, "b.txt", 1});
  EXPECT_EQ(lastEmitted(), "ack 0");
}

TEST_F(EngineTest, ClosingDuringAReceptionDeletesThePartialFileSilently) {
  deliver(TransferOffer{id, "a.txt", 10});
  deliver(TransferChunk{id, 0, pattern(4)});
  local.engine->close();
  // A second close has to be harmless, as TearDown() closes this engine once more.
  local.engine->close();
  deliver(TransferChunk{id, 4, pattern(6)});
  deliver(TransferOffer{numberedId(0xEE, 2), "b.txt", 1});
  local.engine->send(source("c.txt", pattern(1)));
  // Well beyond the idle limit, so a timeout still running after the close would show up as a
  // cancel or an error.
  executor->advance(60s);
  EXPECT_EQ(emitted(), (std::vector<std::string>{"ack 0", "ack 4"}));
  EXPECT_TRUE(local.errors.empty());
  EXPECT_EQ(entries(inbox), std::set<std::string>{});
}

TEST_F(EngineTest, EngineLetGoDuringAReceptionDeletesThePartialFile) {
  deliver(TransferOffer{id, "a.txt", 10});
  ASSERT_EQ(entries(inbox).size(), 1u);
  local.engine.reset();
  // The executor is not run in between, so the file has to go with the engine itself. A queued
  // task or timer that kept the engine alive would make this fail.
  EXPECT_EQ(entries(inbox), std::set<std::string>{});
  // TearDown() closes the local engine and needs one to be there. Empty callbacks are enough,
  // since nothing is transferred any more.
  local.engine = FileTransferEngine::create(inbox, {}, {}, {executor, [] { return Uuid::random(); }});
}

TEST_F(EngineTest, ReceiverTimesOutBetween30And35SecondsAfterItsLastChunk) {
  deliver(TransferOffer{id, "a.txt", 10});
  // Counted from the offer, the chunk comes at 2 s, the quiet check at 34 s and the cancel at 35
  // s.
  executor->advance(2s);
  deliver(TransferChunk{id, 0, pattern(4)});
  executor->advance(32s);  // 30 s after the chunk, and a sweep at 30 s found 28
  EXPECT_EQ(emitted(), (std::vector<std::string>{"ack 0", "ack 4"}));
  executor->advance(1s);  // the sweep at 35 s: 33 s without progress
  const auto text = turkish("Transfer timed out.");
  EXPECT_EQ(lastEmitted(), "cancel " + text);
  EXPECT_EQ(local.errors, std::vector<std::string>{text});
  EXPECT_EQ(entries(inbox), std::set<std::string>{});
}

TEST_F(EngineTest, SenderTimesOutWaitingForEachAnswer) {
  struct Row {
    const char* waitingFor;
    std::vector<std::int64_t> acks;
  };
  // Each row stops one step later: with no ack the offer is unanswered, after 0 the chunk is, and
  // after 10 the finish is.
  const Row rows[] = {{"acceptance", {}}, {"acknowledgement", {0}}, {"complete", {0, 10}}};
  const auto path = source("ten.bin", pattern(10));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.waitingFor);
    Station station(executor, home.path(), 0x30);
    station.engine->send(path);
    executor->runUntilIdle();
    for (auto offset : row.acks) station.engine->handle(TransferAck{transferID(station.emitted[0]), offset});
    executor->runUntilIdle();
    // The count differs from row to row, so it is taken here and must not change during the first
    // 30 s.
    const auto before = station.emitted.size();
    executor->advance(30s);
    EXPECT_EQ(station.emitted.size(), before);
    executor->advance(5s);
    EXPECT_EQ(describe(station.emitted.back()), "cancel " + turkish("Transfer timed out."));
    station.engine->close();
    executor->runUntilIdle();
  }
}

// ---- on real queues ----

// Each engine on a serial queue of its own, as the program makes them. The test owns the queues and ends
// with the engines closed and let go of here, so both threads are joined before it returns: a queue whose
// last owner is one of its own tasks can only detach its thread, which would then still be ending while the
// process exits and OpenSSL's exit handlers free the locks that thread's digest cleanup takes. The receiver
// fsyncs what it stores, which on a disk other work keeps busy can alone take seconds, so the files live in
// memory: this is about the two queues, not the disk. What the engines' threads reach (the peers, the
// promises) is shared with them, so a failed wait leaves nothing behind that points into the finished test.
TEST(FileTransferEngineOnQueues, SendsAFileBetweenTwoEnginesOnTheirOwnQueues) {
  TempDir folder(TempDir::inMemoryParent());
  // Four full chunks make 262,144 bytes, so a fifth of 37,856 follows.
  const Bytes bytes = pattern(300'000);
  writeFile(folder.path() / "q.bin", bytes);
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<FileTransfer> sender, receiver;
    std::promise<fs::path> received;
    std::promise<std::string> sent;
    std::shared_ptr<FileTransfer> peerOf(bool ofSender) {
      // The queue threads read these pointers while the test thread sets them. The copy returned
      // keeps the peer alive during the call, and the lock is released before handle() runs.
      std::lock_guard lock(mutex);
      return ofSender ? receiver : sender;
    }
  };
  const auto shared = std::make_shared<Shared>();
  // Taken before the engines can run; the hooks below fulfil the promises from the queue threads.
  auto location = shared->received.get_future();
  auto name = shared->sent.get_future();
  const auto senderQueue = std::make_shared<base::SerialQueue>("dev.velorine.transfer");
  const auto receiverQueue = std::make_shared<base::SerialQueue>("dev.velorine.transfer");
  const auto newId = [] { return Uuid::random(); };
  auto sender = FileTransferEngine::create(folder.path() / "unused", {}, [shared](const TransferMessage& m) {
    if (auto peer = shared->peerOf(true)) peer->handle(m);
  }, {senderQueue, newId});
  auto receiver = FileTransferEngine::create(folder.path() / "inbox", {}, [shared](const TransferMessage& m) {
    if (auto peer = shared->peerOf(false)) peer->handle(m);
  }, {receiverQueue, newId});
  {
    // The engines refer to each other, so neither can be given its peer before both exist. Until
    // this point peerOf() returns null and a message would be dropped.
    std::lock_guard lock(shared->mutex);
    shared->sender = sender;
    shared->receiver = receiver;
  }
  // A destructor does this because a failed ASSERT returns at once. Declared after the engines and
  // queues, it runs before they are destroyed.
  struct Closer {
    std::shared_ptr<FileTransferEngine>& sender;
    std::shared_ptr<FileTransferEngine>& receiver;
    base::SerialQueue& senderQueue;
    base::SerialQueue& receiverQueue;
    ~Closer() {
      sender->close();
      receiver->close();
      // The closes have run: nothing but this test holds the engines, and they go here.
      senderQueue.sync([] {});
      receiverQueue.sync([] {});
      sender.reset();
      receiver.reset();
    }
  } closer{sender, receiver, *senderQueue, *receiverQueue};
  // Set before the send, so that a fast transfer cannot finish unnoticed.
  sender->setHooks({.onSent = [shared](const std::string& sentName) { shared->sent.set_value(sentName); }});
  receiver->setHooks({.onReceived = [shared](const fs::path& at) { shared->received.set_value(at); }});
  sender->send(folder.path() / "q.bin");

  // Checked before get(), which would otherwise wait without limit if the transfer never finished.
  ASSERT_EQ(location.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(name.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(name.get(), "q.bin");
  EXPECT_EQ(readFile(location.get()), bytes);
}

}  // namespace
}  // namespace velorine::transfer
