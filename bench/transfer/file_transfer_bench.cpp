// A 1 GiB file sent by the file-transfer engine over loopback TLS to a receiving engine, in both directions,
// next to a plain copy of the same file on the same disk in the same run.
//
// - host: a TlsListener and FramedConnection on a server queue, and an engine on its own
//   "dev.velorine.files" queue; what the engine emits is encoded as a server `transfer` message on the
//   server queue, as the host server does, and the phone's `transfer` messages go to the engine.
// - phone: the test client speaking the transfer messages itself (see Phone), its costly work (reading and
//   encoding chunks, hashing what arrives) on threads of its own, so that the figure measures the host and
//   not the phone. The last column is the CPU time of the host's two threads alone.
// - plain copy: read and write in 64 KiB pieces and fsync, as the receiving engine writes.
// - SHA-256: reading the file and hashing it, which each side of a transfer does once.
// - engines back to back: two engines on their own queues handing each other the messages directly, i.e.
//   the engines' own work (reading, hashing, writing, the window) without JSON, Base64 and TLS.
// The received file's SHA-256 is computed apart from the engines and compared with the source's (the phone
// compares the digest of the bytes it received).
// The file is made in the temporary folder and written to disk before the first row; it stays in the page
// cache, so the figures compare the work of each path, not the disk, except for each receiver's fsync. A
// row's received file is deleted before the next row.
//
// Usage: file_transfer_bench [size in MiB, 1024 by default] [phone-to-host | host-to-phone]; a direction
// measures that transfer alone, for a profiler. Build with optimisation and without sanitizers.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/manual_executor.h"
#include "base/serial_queue.h"
#include "base/unique_fd.h"
#include "protocol/client_message.h"
#include "protocol/coding.h"
#include "protocol/framed_connection.h"
#include "protocol/message_sender.h"
#include "protocol/server_message.h"
#include "support/loopback_host.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "transfer/file_transfer_engine.h"

namespace velorine {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using protocol::TransferMessage;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = 64 * 1024;
const protocol::Credential kPhone{"dev-0123456789ABCDEF", Bytes(32, 0x42)};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "file_transfer_bench: %s\n", what.c_str());
  std::exit(1);
}

double threadCpuSeconds() {
  timespec time{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Bytes that no two blocks share, written in 4 MiB blocks.
void makeSource(const fs::path& path, std::size_t size) {
  Bytes block(4 << 20);
  if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1) die("no random bytes");
  const base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  for (std::size_t done = 0, index = 0; done < size; ++index) {
    std::memcpy(block.data(), &index, sizeof index);
    const std::size_t count = std::min(block.size(), size - done);
    if (::write(fd.get(), block.data(), count) != static_cast<ssize_t>(count)) die("cannot write the source file");
    done += count;
  }
  // On the disk before any row starts, so that no row's own fsync waits for this file's writing.
  if (::fsync(fd.get()) != 0) die("cannot write the source file");
}

Bytes sha256Of(const fs::path& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) die("cannot open " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  Bytes piece(kPiece);
  for (ssize_t count; (count = ::read(fd.get(), piece.data(), piece.size())) > 0;) {
    EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(count));
  }
  Bytes digest(32);
  EVP_DigestFinal_ex(context.get(), digest.data(), nullptr);
  return digest;
}

void plainCopy(const fs::path& from, const fs::path& to) {
  const base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  const base::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  Bytes piece(kPiece);
  for (ssize_t count; (count = ::read(in.get(), piece.data(), piece.size())) > 0;) {
    if (::write(out.get(), piece.data(), static_cast<std::size_t>(count)) != count) die("copy failed");
  }
  ::fsync(out.get());
}

// What one side's engine reported.
struct Outcome {
  std::optional<fs::path> received;
  std::optional<std::string> sent;
  std::optional<std::string> error;
  bool done() const { return received || sent || error; }
};

// The host: listener, connection and engine, as the server wires them.
class Host {
 public:
  explicit Host(const fs::path& inbox) {
    engine_ = transfer::FileTransferEngine::create(inbox, {}, [this](TransferMessage message) {
      queue_.post([this, message = std::move(message)]() mutable {
        if (auto* connection = host_.connection()) {
          protocol::send(*connection, protocol::server::Transfer{std::move(message)});
        }
      });
    }, {engineQueue_, [] { return base::Uuid::random(); }});
    engine_->setHooks({
        .onReceived = [this](const fs::path& location) { report([&](Outcome& o) { o.received = location; }); },
        .onSent = [this](const std::string& name) { report([&](Outcome& o) { o.sent = name; }); },
        .onError = [this](const std::string& text) { report([&](Outcome& o) { o.error = text; }); },
    });
  }
  ~Host() { engine_->close(); }

  std::uint16_t port() const { return host_.port(); }
  // CPU time of the host's two threads so far: the server queue (TLS, frames, JSON) and the engine's
  // (reading or writing the file, hashing).
  std::pair<double, double> cpuSeconds() { return {threadCpuSeconds(queue_), threadCpuSeconds(*engineQueue_)}; }
  transfer::FileTransfer& engine() { return *engine_; }
  Outcome waitForOutcome() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return outcome_.done(); })) die("the host heard nothing");
    return std::exchange(outcome_, {});
  }

 private:
  void onEvent(const protocol::FramedConnection::Event& event) {
    const auto* control = std::get_if<protocol::FramedConnection::Control>(&event);
    if (!control) return;
    auto message = protocol::sharedDecoder().decode<protocol::ClientMessage>(control->payload);
    if (!message) die("undecodable message from the phone: " + message.error().text);
    if (auto* transfer = std::get_if<protocol::client::Transfer>(&*message)) engine_->handle(std::move(transfer->value));
  }
  template <class Change>
  void report(Change change) {
    std::lock_guard lock(mutex_);
    change(outcome_);
    changed_.notify_all();
  }

  static double threadCpuSeconds(base::SerialQueue& queue) {
    return queue.sync([] { return velorine::threadCpuSeconds(); });
  }

  base::SerialQueue queue_{"bench.server"};
  std::shared_ptr<base::SerialQueue> engineQueue_ =
      std::make_shared<base::SerialQueue>(transfer::FileTransferEngine::kQueueLabel);
  std::shared_ptr<transfer::FileTransfer> engine_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Outcome outcome_;
  testing::LoopbackHost host_{queue_, {kPhone}, [this](protocol::FramedConnection::Event event) { onEvent(event); }};
};

// A fixed-capacity queue between two threads of the phone.
template <class T>
class Handoff {
 public:
  explicit Handoff(std::size_t capacity) : capacity_(capacity) {}
  void push(T value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    changed_.notify_all();
  }
  T pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !items_.empty(); });
    T value = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return value;
  }
  std::optional<T> tryPop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    changed_.notify_all();
    return value;
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
};

// The phone: the test client speaking the transfer messages itself, with its costly work kept off the
// thread that talks to the host. A phone whose own side is slower than the host measures itself, not the
// host: sending, a thread of its own reads the file and makes each chunk's frame ahead of the window, the
// digest was computed before the clock started, and the frames the window allows leave in one write;
// receiving, the bytes are hashed on another thread and nothing is written to disk. What the phone does on
// the wire is what the phone's engine does: one transfer at a time, at most 16 chunks of 64 KiB
// unacknowledged, an ack for every chunk received.
class Phone {
 public:
  Phone(std::uint16_t port, Bytes sourceDigest) : sourceDigest_(std::move(sourceDigest)) {
    testing::TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key};
    options.timeout = std::chrono::seconds(60);
    options.batchWrites = true;
    std::string error;
    client_ = testing::TestClient::connect("127.0.0.1", port, options, &error);
    if (!client_) die("cannot connect: " + error);
  }

  // Sends the file as a phone's engine would, until the host confirms it.
  void send(const fs::path& file, std::int64_t size) {
    const base::Uuid id = base::Uuid::random();
    Handoff<Bytes> frames(2 * transfer::kMaxUnacknowledgedChunks);
    const double start = threadCpuSeconds();
    double makerCpu = 0;
    std::thread maker([&] {
      const base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) die("cannot open " + file.string());
      Bytes data(transfer::kMaxChunkSize);
      for (std::int64_t offset = 0; offset < size;) {
        const ssize_t count = ::read(fd.get(), data.data(), data.size());
        if (count <= 0) die("cannot read the source file");
        data.resize(static_cast<std::size_t>(count));
        frames.push(frameOf(protocol::TransferChunk{id, offset, data}));
        offset += count;
        data.resize(transfer::kMaxChunkSize);
      }
      makerCpu = threadCpuSeconds();
    });
    write(frameOf(protocol::TransferOffer{id, file.filename().string(), size}));
    if (expectAck(id) != 0) die("the host did not accept the offer");
    std::deque<std::int64_t> pending;  // ends of the chunks sent and not acknowledged
    std::int64_t sent = 0;
    Bytes batch;
    while (sent < size || !pending.empty()) {
      batch.clear();
      while (sent < size && pending.size() < transfer::kMaxUnacknowledgedChunks) {
        const Bytes frame = frames.pop();
        batch.insert(batch.end(), frame.begin(), frame.end());
        sent = std::min<std::int64_t>(size, sent + static_cast<std::int64_t>(transfer::kMaxChunkSize));
        pending.push_back(sent);
      }
      if (!batch.empty()) write(batch);
      const std::int64_t acknowledged = expectAck(id);
      if (pending.empty() || acknowledged < pending.front()) die("an acknowledgement of nothing sent");
      while (!pending.empty() && pending.front() <= acknowledged) pending.pop_front();
    }
    maker.join();
    const auto lastAck = Clock::now();
    write(frameOf(protocol::TransferFinish{id, sourceDigest_}));
    if (!std::holds_alternative<protocol::TransferComplete>(nextTransferMessage())) die("the host did not complete");
    report("phone -> host", threadCpuSeconds() - start, "making frames", makerCpu);
    // The host's check of the digest and its fsync of the file.
    std::printf("phone -> host: %.3f s from the last acknowledgement to `complete`\n",
                std::chrono::duration<double>(Clock::now() - lastAck).count());
  }

  // Receives the file the host offers, checks it against the source's digest and completes it. This
  // thread only moves frames; a second one decodes them, checks their order and tells this one what to
  // acknowledge; a third hashes. This one never waits for the host while the decoder has answers to come,
  // since the host may be waiting for exactly those.
  void receive() {
    auto offer = nextTransferMessage();
    const auto* offered = std::get_if<protocol::TransferOffer>(&offer);
    if (!offered) die("the host sent no offer");
    const base::Uuid id = offered->id;
    const std::int64_t size = offered->size;
    write(frameOf(protocol::TransferAck{id, 0}));
    constexpr std::int64_t kVerified = -1;  // the answer to a `finish` whose digest matched
    Handoff<Bytes> payloads(2 * transfer::kMaxUnacknowledgedChunks);
    Handoff<std::int64_t> answers(2 * transfer::kMaxUnacknowledgedChunks);  // ends to acknowledge, or kVerified
    const double start = threadCpuSeconds();
    double decoderCpu = 0;
    double hasherCpu = 0;
    Handoff<std::optional<Bytes>> pieces(2 * transfer::kMaxUnacknowledgedChunks);
    Bytes digest(32);
    std::thread hasher([&] {
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
      while (auto piece = pieces.pop()) EVP_DigestUpdate(context.get(), piece->data(), piece->size());
      EVP_DigestFinal_ex(context.get(), digest.data(), nullptr);
      hasherCpu = threadCpuSeconds();
    });
    std::thread decoder([&] {
      std::int64_t received = 0;
      for (;;) {
        auto message = transferMessageOf(payloads.pop());
        if (auto* chunk = std::get_if<protocol::TransferChunk>(&message)) {
          if (chunk->id != id || chunk->offset != received) die("a chunk out of place");
          received += static_cast<std::int64_t>(chunk->data.size());
          pieces.push(std::move(chunk->data));
          answers.push(received);
        } else if (auto* finish = std::get_if<protocol::TransferFinish>(&message)) {
          pieces.push(std::nullopt);
          hasher.join();
          if (received != size || finish->digest != digest) die("host -> phone: the bytes differ from the digest sent");
          if (digest != sourceDigest_) die("host -> phone: the received bytes differ from the source");
          decoderCpu = threadCpuSeconds();
          answers.push(kVerified);
          return;
        } else {
          die("unexpected message from the host: " + std::string(protocol::caseName(message)));
        }
      }
    });
    std::size_t awaited = 0;  // frames handed to the decoder and not answered yet
    const auto answer = [&](std::int64_t end) {
      --awaited;
      if (end == kVerified) return true;
      write(frameOf(protocol::TransferAck{id, end}));
      return false;
    };
    for (;;) {
      bool verified = false;
      while (auto end = answers.tryPop()) verified = verified || answer(*end);
      if (verified) break;
      const auto status = client_->readFrame(frame_, awaited > 0 ? std::optional(std::chrono::milliseconds(0)) : std::nullopt);
      if (status == testing::TestClient::ReadStatus::timeout && awaited > 0) {
        if (answer(answers.pop())) break;
        continue;
      }
      if (status != testing::TestClient::ReadStatus::frame) die("the phone lost the host");
      payloads.push(std::move(frame_.payload));
      ++awaited;
    }
    decoder.join();
    std::printf("host -> phone: SHA-256 of the received bytes matches the source\n");
    write(frameOf(protocol::TransferComplete{id}));
    report("host -> phone", threadCpuSeconds() - start, "decoding", decoderCpu);
    std::printf("host -> phone: the phone's CPU time hashing: %.2f s\n", hasherCpu);
  }

 private:
  static Bytes frameOf(protocol::TransferMessage message) {
    Bytes frame(protocol::kFrameHeaderLength + 1);
    if (!protocol::sharedEncoder().encodeAppending(protocol::ClientMessage{protocol::client::Transfer{std::move(message)}}, frame)) {
      die("cannot encode");
    }
    protocol::completeFrame(protocol::FrameKind::control, frame);
    return frame;
  }
  // The phone's threads' CPU time, to show that neither kept the host waiting.
  static void report(const char* direction, double talking, const char* helper, double helperCpu) {
    std::printf("%s: the phone's CPU time: %.2f s talking to the host, %.2f s %s\n", direction, talking, helperCpu, helper);
  }
  void write(const Bytes& frames) {
    if (!client_->sendRaw(frames)) die("cannot send to the host");
  }
  // The host's next transfer message; nothing else comes during a transfer.
  protocol::TransferMessage nextTransferMessage() {
    if (client_->readFrame(frame_) != testing::TestClient::ReadStatus::frame) die("the phone lost the host");
    return transferMessageOf(frame_.payload);
  }
  static protocol::TransferMessage transferMessageOf(const Bytes& payload) {
    auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(payload);
    if (!message) die("undecodable message from the host: " + message.error().text);
    auto* transfer = std::get_if<protocol::server::Transfer>(&*message);
    if (!transfer) die("a message other than a transfer from the host");
    if (auto* cancel = std::get_if<protocol::TransferCancel>(&transfer->value)) die("the host cancelled: " + cancel->reason);
    return std::move(transfer->value);
  }
  std::int64_t expectAck(const base::Uuid& id) {
    auto message = nextTransferMessage();
    const auto* ack = std::get_if<protocol::TransferAck>(&message);
    if (!ack || ack->id != id) die("expected an acknowledgement");
    return ack->offset;
  }

  const Bytes sourceDigest_;
  std::unique_ptr<testing::TestClient> client_;
  testing::TestClient::Frame frame_;
};

// Two production engines that hand each other their messages directly; answers where the file landed.
fs::path backToBack(const fs::path& source, const fs::path& inbox) {
  std::mutex mutex;
  std::condition_variable changed;
  Outcome outcome;
  std::shared_ptr<transfer::FileTransfer> sender, receiver;
  const auto factory = transfer::fileTransferFactory();
  sender = factory(inbox, {}, [&](const TransferMessage& message) { receiver->handle(message); });
  receiver = factory(inbox, {}, [&](const TransferMessage& message) { sender->handle(message); });
  const auto report = [&](auto change) {
    std::lock_guard lock(mutex);
    change(outcome);
    changed.notify_all();
  };
  receiver->setHooks({.onReceived = [&](const fs::path& at) { report([&](Outcome& o) { o.received = at; }); },
                      .onError = [&](const std::string& text) { report([&](Outcome& o) { o.error = text; }); }});
  sender->send(source);
  std::unique_lock lock(mutex);
  if (!changed.wait_for(lock, std::chrono::seconds(120), [&] { return outcome.done(); }) || !outcome.received) {
    die("engines back to back failed");
  }
  // Closing lets go of the functions that point at this frame's variables before they go.
  sender->close();
  receiver->close();
  return *outcome.received;
}

struct Row {
  std::string name;
  double seconds = 0;
  double cpu = 0;
  std::optional<std::pair<double, double>> hostCpu;  // server thread, engine thread
};

template <class Work>
Row measure(std::string name, Work work) {
  const double cpuStart = cpuSeconds();
  const auto start = Clock::now();
  work();
  return {std::move(name), std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds() - cpuStart};
}

// The same, with the CPU time the host's threads spent on it.
template <class Work>
Row measure(std::string name, Host& host, Work work) {
  const auto hostStart = host.cpuSeconds();
  Row row = measure(std::move(name), work);
  const auto hostEnd = host.cpuSeconds();
  row.hostCpu = {hostEnd.first - hostStart.first, hostEnd.second - hostStart.second};
  return row;
}

// Deletes a row's file and waits until the file system has finished with it: freeing a gigabyte can mean
// a discard at the next journal commit, which would otherwise land in the next row's fsync.
void removeBetweenRows(const fs::path& path) {
  fs::remove_all(path);
  const base::UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::syncfs(folder.get());
}

void expectSameDigest(const Bytes& expected, const std::optional<fs::path>& received, const char* direction) {
  if (!received) die(std::string(direction) + ": nothing received");
  if (sha256Of(*received) != expected) die(std::string(direction) + ": the received file differs from the source");
  std::printf("%s: SHA-256 of the received file matches the source\n", direction);
  removeBetweenRows(received->parent_path());
}

}  // namespace
}  // namespace velorine

int main(int argc, char** argv) {
  using namespace velorine;
  const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  if (mebibytes == 0 || mebibytes > 10 * 1024) die("the size is 1 to 10240 MiB");
  const std::size_t size = mebibytes << 20;
  // One direction alone, without the rows beside it: for profiling.
  const std::string direction = argc > 2 ? argv[2] : "";
  if (!direction.empty() && direction != "phone-to-host" && direction != "host-to-phone") {
    die("the direction is phone-to-host or host-to-phone");
  }

  testing::TempDir scratch;
  const fs::path source = scratch.path() / "source.bin";
  makeSource(source, size);
  const Bytes digest = sha256Of(source);  // also brings the file into the page cache for every row

  std::vector<Row> rows;
  std::optional<double> copyRate;
  if (direction.empty()) {
    rows.push_back(measure("plain copy (64 KiB read/write, fsync)", [&] { plainCopy(source, scratch.path() / "copy.bin"); }));
    removeBetweenRows(scratch.path() / "copy.bin");
    copyRate = static_cast<double>(size) / rows.front().seconds / 1e6;
    rows.push_back(measure("read and SHA-256 (one side's hashing)", [&] { sha256Of(source); }));
    fs::path received;
    rows.push_back(measure("engines back to back, no wire", [&] { received = backToBack(source, scratch.path() / "inbox"); }));
    expectSameDigest(digest, received, "back to back");
  }

  Host host(scratch.path() / "host-inbox");
  Phone phone(host.port(), digest);

  if (direction != "host-to-phone") {
    std::optional<fs::path> received;
    rows.push_back(measure("engine, phone -> host over TLS", host, [&] {
      phone.send(source, static_cast<std::int64_t>(size));
      received = host.waitForOutcome().received;
    }));
    expectSameDigest(digest, received, "phone -> host");
  }
  if (direction != "phone-to-host") {
    rows.push_back(measure("engine, host -> phone over TLS", host, [&] {
      host.engine().send(source);
      phone.receive();
      if (!host.waitForOutcome().sent) die("the host did not hear the phone's complete");
    }));
  }

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("\n%zu MiB file%40s %9s %9s %9s %11s\n", mebibytes, "", "MB/s", "of copy", "CPU s", "host CPU s: server + engine");
  for (const auto& row : rows) {
    const double rate = static_cast<double>(size) / row.seconds / 1e6;
    std::printf("%-55s %9.0f", row.name.c_str(), rate);
    if (copyRate) {
      std::printf(" %8.0f%%", 100.0 * rate / *copyRate);
    } else {
      std::printf(" %9s", "");
    }
    std::printf(" %9.2f", row.cpu);
    if (row.hostCpu) std::printf(" %11.2f = %.2f + %.2f", row.hostCpu->first + row.hostCpu->second, row.hostCpu->first, row.hostCpu->second);
    std::printf("\n");
  }
  std::printf("peak resident memory: %.1f MiB (the file is %zu MiB)\n", static_cast<double>(usage.ru_maxrss) / 1024.0,
              mebibytes);
  return 0;
}
