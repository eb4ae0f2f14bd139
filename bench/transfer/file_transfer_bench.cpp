// A 1 GiB file sent by the file-transfer engine over loopback TLS to a receiving engine, in both directions,
// next to a plain copy of the same file on the same disk in the same run.
//
// - host: a TlsListener and FramedConnection on a server queue, and an engine on its own
//   "dev.velorine.files" queue; what the engine emits is encoded as a server `transfer` message on the
//   server queue, as the host server does, and the phone's `transfer` messages go to the engine.
// - phone: the test client on the benchmark thread with an engine on a manual executor that the same
//   thread drives, so the phone answers each frame as soon as it has read it.
// - plain copy: read and write in 64 KiB pieces and fsync, as the receiving engine writes.
// - SHA-256: reading the file and hashing it, which each side of a transfer does once.
// - engines back to back: two engines on their own queues handing each other the messages directly, i.e.
//   the engines' own work (reading, hashing, writing, the window) without JSON, Base64 and TLS.
// The received file's SHA-256 is computed apart from the engines and compared with the source's.
// The file is made in the temporary folder and deleted at the end; it stays in the page cache, so the
// figures compare the work of each path, not the disk.
//
// Usage: file_transfer_bench [size in MiB, 1024 by default]. Build with optimisation and without sanitizers.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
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
    });
    engine_->setHooks({
        .onReceived = [this](const fs::path& location) { report([&](Outcome& o) { o.received = location; }); },
        .onSent = [this](const std::string& name) { report([&](Outcome& o) { o.sent = name; }); },
        .onError = [this](const std::string& text) { report([&](Outcome& o) { o.error = text; }); },
    });
  }
  ~Host() { engine_->close(); }

  std::uint16_t port() const { return host_.port(); }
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

  base::SerialQueue queue_{"bench.server"};
  std::shared_ptr<transfer::FileTransfer> engine_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Outcome outcome_;
  testing::LoopbackHost host_{queue_, {kPhone}, [this](protocol::FramedConnection::Event event) { onEvent(event); }};
};

// The phone: the test client and an engine that the benchmark thread drives between reads.
class Phone {
 public:
  Phone(std::uint16_t port, const fs::path& inbox) {
    testing::TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key};
    options.timeout = std::chrono::seconds(60);
    std::string error;
    client_ = testing::TestClient::connect("127.0.0.1", port, options, &error);
    if (!client_) die("cannot connect: " + error);
    engine_ = transfer::FileTransferEngine::create(inbox, {}, [this](const TransferMessage& message) {
      const auto json = protocol::sharedEncoder().encode(protocol::ClientMessage{protocol::client::Transfer{message}});
      if (!json || !client_->sendFrame(protocol::FrameKind::control, base::asBytes(*json))) die("cannot send to the host");
    }, {executor_, [] { return base::Uuid::random(); }});
    engine_->setHooks({
        .onReceived = [this](const fs::path& location) { outcome_.received = location; },
        .onSent = [this](const std::string& name) { outcome_.sent = name; },
        .onError = [this](const std::string& text) { outcome_.error = text; },
    });
  }
  ~Phone() { engine_->close(); executor_->runUntilIdle(); }

  transfer::FileTransfer& engine() { return *engine_; }
  // Reads and answers the host's messages until the phone's engine reports.
  Outcome run() {
    executor_->runUntilIdle();
    testing::TestClient::Frame frame;
    while (!outcome_.done()) {
      if (client_->readFrame(frame) != testing::TestClient::ReadStatus::frame) die("the phone lost the host");
      auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(frame.payload);
      if (!message) die("undecodable message from the host: " + message.error().text);
      if (auto* transfer = std::get_if<protocol::server::Transfer>(&*message)) {
        engine_->handle(std::move(transfer->value));
        executor_->runUntilIdle();
      }
    }
    return std::exchange(outcome_, {});
  }

 private:
  std::shared_ptr<base::ManualExecutor> executor_ = std::make_shared<base::ManualExecutor>();
  std::unique_ptr<testing::TestClient> client_;
  std::shared_ptr<transfer::FileTransfer> engine_;
  Outcome outcome_;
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
};

template <class Work>
Row measure(std::string name, Work work) {
  const double cpuStart = cpuSeconds();
  const auto start = Clock::now();
  work();
  return {std::move(name), std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds() - cpuStart};
}

void expectSameDigest(const Bytes& expected, const std::optional<fs::path>& received, const char* direction) {
  if (!received) die(std::string(direction) + ": nothing received");
  if (sha256Of(*received) != expected) die(std::string(direction) + ": the received file differs from the source");
  std::printf("%s: SHA-256 of the received file matches the source\n", direction);
  fs::remove_all(received->parent_path());
}

}  // namespace
}  // namespace velorine

int main(int argc, char** argv) {
  using namespace velorine;
  const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  if (mebibytes == 0 || mebibytes > 10 * 1024) die("the size is 1 to 10240 MiB");
  const std::size_t size = mebibytes << 20;

  testing::TempDir scratch;
  const fs::path source = scratch.path() / "source.bin";
  makeSource(source, size);
  const Bytes digest = sha256Of(source);  // also brings the file into the page cache for every row

  std::vector<Row> rows;
  rows.push_back(measure("plain copy (64 KiB read/write, fsync)", [&] { plainCopy(source, scratch.path() / "copy.bin"); }));
  fs::remove(scratch.path() / "copy.bin");
  rows.push_back(measure("read and SHA-256 (one side's hashing)", [&] { sha256Of(source); }));

  {
    fs::path received;
    rows.push_back(measure("engines back to back, no wire", [&] { received = backToBack(source, scratch.path() / "inbox"); }));
    expectSameDigest(digest, received, "back to back");
  }

  Host host(scratch.path() / "host-inbox");
  Phone phone(host.port(), scratch.path() / "phone-inbox");

  {
    std::optional<fs::path> received;
    rows.push_back(measure("engine, phone -> host over TLS", [&] {
      phone.engine().send(source);
      const auto sent = phone.run();
      if (!sent.sent) die("phone -> host failed: " + sent.error.value_or("?"));
      received = host.waitForOutcome().received;
    }));
    expectSameDigest(digest, received, "phone -> host");
  }
  {
    std::optional<fs::path> received;
    rows.push_back(measure("engine, host -> phone over TLS", [&] {
      host.engine().send(source);
      const auto arrived = phone.run();
      if (!arrived.received) die("host -> phone failed: " + arrived.error.value_or("?"));
      received = arrived.received;
      if (!host.waitForOutcome().sent) die("the host did not hear the phone's complete");
    }));
    expectSameDigest(digest, received, "host -> phone");
  }

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("\n%zu MiB file%40s %9s %9s %11s\n", mebibytes, "", "MB/s", "of copy", "CPU s");
  const double copyRate = static_cast<double>(size) / rows.front().seconds / 1e6;
  for (const auto& row : rows) {
    const double rate = static_cast<double>(size) / row.seconds / 1e6;
    std::printf("%-55s %9.0f %8.0f%% %11.2f\n", row.name.c_str(), rate, 100.0 * rate / copyRate, row.cpu);
  }
  std::printf("peak resident memory: %.1f MiB (the file is %zu MiB)\n", static_cast<double>(usage.ru_maxrss) / 1024.0,
              mebibytes);
  return 0;
}
