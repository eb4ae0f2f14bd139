// Throughput of FramedConnection over real TLS on loopback, for large video frames, next to the speed of
// the cipher itself (AES-128-GCM on one core, 16 KiB records as TLS uses them) measured in the same run.
//
// - send: the server queue frames each payload with makeFrame and sends it; the phone-side test client
//   reads and decrypts the frames on the benchmark thread.
// - receive: the test client writes ready-made frames; the server queue decrypts them and the frame reader
//   hands each payload to its owner.
// - loopback TCP: plain bytes in 256 KiB writes, no TLS. On loopback the kernel work of a write costs
//   the writer about as much as the cipher does, so "cipher + loopback TCP" is the most one thread that
//   encrypts and writes can reach; the summary prints that bound.
// - plain TLS writer: the same stream from a blocking OpenSSL loop on its own thread with the host's TLS
//   configuration, i.e. what TLS on loopback costs without the queue and the framed connection.
// The host produces at most a few frames ahead of the reader, as the streaming side's acknowledgement
// window does. server_cpu_% and client_cpu_% show which side limits the rate; "per host CPU s" rows divide
// the bytes sent by the server queue's CPU time, i.e. what the host could send with a reader to spare.
// Build with optimisation and without sanitizers for meaningful figures.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <asio/ip/address_v4.hpp>

#include "base/serial_queue.h"
#include "protocol/framed_connection.h"
#include "protocol/tls_listener.h"
#include "support/test_client.h"

namespace velorine::protocol {
namespace {

using base::Bytes;

constexpr std::size_t kRecord = 16 * 1024;
constexpr std::size_t kBytesPerIteration = 32 * 1024 * 1024;
// Frames the host may have produced ahead of the reader, as the streaming side's acknowledgement window
// allows (plus headroom, so the stream never waits for a round trip).
constexpr std::size_t kWindow = 4;

std::mutex resultsMutex;
std::map<std::string, double> results;  // best MB/s of each benchmark over its repetitions

// Keeps the best of the timed runs (not the short runs that size them): on a shared machine the best run
// is the one least disturbed, for the baselines and for the connection alike.
void record(const std::string& name, std::size_t bytes, double seconds) {
  if (seconds < 0.5) return;
  std::lock_guard lock(resultsMutex);
  auto& best = results[name];
  best = std::max(best, static_cast<double>(bytes) / seconds / 1e6);
}

// ---- baseline: the cipher alone ----

void BM_Aes128GcmOneCore(benchmark::State& state) {
  Bytes key(16, 0x11), iv(12, 0x22), input(kRecord, 0x33), output(kRecord + 16);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  // The key schedule is set up once per connection in TLS; each record only changes the nonce.
  EVP_EncryptInit_ex2(context.get(), cipher, key.data(), iv.data(), nullptr);
  std::uint64_t counter = 0;
  const auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  for (auto _ : state) {
    // One TLS record: fresh nonce, 13 bytes of associated data, the payload and the tag.
    std::memcpy(iv.data() + 4, &counter, sizeof counter);
    ++counter;
    int length = 0;
    unsigned char aad[13] = {};
    EVP_EncryptInit_ex2(context.get(), nullptr, nullptr, iv.data(), nullptr);
    EVP_EncryptUpdate(context.get(), nullptr, &length, aad, sizeof aad);
    EVP_EncryptUpdate(context.get(), output.data(), &length, input.data(), static_cast<int>(input.size()));
    EVP_EncryptFinal_ex(context.get(), output.data() + length, &length);
    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, output.data() + kRecord);
    benchmark::DoNotOptimize(output.data());
    total += kRecord;
  }
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  record("AES-128-GCM, one core", total,
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_Aes128GcmOneCore)->MinTime(1.0)->Repetitions(3);

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// How busy each side was, as a share of the wall time: tells which end limits the throughput.
void reportLoad(benchmark::State& state, double wall, double server, double client) {
  state.counters["server_cpu_%"] = 100.0 * server / wall;
  state.counters["client_cpu_%"] = 100.0 * client / wall;
}

// A listening TCP socket on a free loopback port; `address` receives where it listens.
int loopbackListener(sockaddr_in& address) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  return listener;
}

// A connected pair of loopback TCP sockets: {writer, reader}.
std::pair<int, int> loopbackPair() {
  sockaddr_in address{};
  const int listener = loopbackListener(address);
  const int reader = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int writer = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const int one = 1;
  setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {writer, reader};
}

// ---- baseline: what the kernel costs the sender ----

// Plain bytes through loopback TCP in 256 KiB writes (the transport's batch size), no TLS. On loopback
// the writer's CPU also carries the receiving TCP stack, so this is the ceiling of the socket part alone.
void BM_LoopbackTcpOneCore(benchmark::State& state) {
  constexpr std::size_t kWrite = 256 * 1024;
  auto [writer, reader] = loopbackPair();
  std::atomic<bool> stop = false;
  std::thread drain([reader = reader, &stop] {
    Bytes buffer(1 << 20);
    while (!stop.load(std::memory_order_relaxed)) {
      if (::recv(reader, buffer.data(), buffer.size(), 0) <= 0) break;
    }
  });
  const Bytes chunk(kWrite, 0x5A);
  std::size_t total = 0;
  const double cpuStart = threadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < kWrite;) {
      const ssize_t sent = ::send(writer, chunk.data() + offset, kWrite - offset, MSG_NOSIGNAL);
      if (sent <= 0) {
        state.SkipWithError("send failed");
        break;
      }
      offset += static_cast<std::size_t>(sent);
    }
    total += kWrite;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["writer_cpu_%"] = 100.0 * (threadCpuSeconds() - cpuStart) / wall;
  stop = true;
  ::shutdown(writer, SHUT_WR);
  drain.join();
  ::close(writer);
  ::close(reader);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  record("loopback TCP, one core", total, wall);
}
BENCHMARK(BM_LoopbackTcpOneCore)->UseRealTime()->MinTime(1.0)->Repetitions(3);

// ---- a host with one connection ----

const Credential kPhone{"dev-0123456789ABCDEF", Bytes(32, 0x42)};

class Loopback {
 public:
  Loopback() {
    queue_.sync([&] {
      listener_ = TlsListener::create(queue_.context(), TlsServerContext::create({kPhone}).value());
      listener_->onTransport([this](std::shared_ptr<TlsTransport> transport) {
        connection_ = FramedConnection::create(std::move(transport), queue_);
        connection_->setEventHandler([this](FramedConnection::Event event) {
          std::size_t bytes = 0;
          if (auto* video = std::get_if<FramedConnection::Video>(&event)) bytes = video->payload.size();
          std::lock_guard lock(mutex_);
          if (std::holds_alternative<FramedConnection::Ready>(event)) ready_ = true;
          if (bytes > 0) {
            ++framesReceived_;
            bytesReceived_ += bytes;
          }
          changed_.notify_all();
        });
        connection_->start();
      });
      listener_->listen(asio::ip::address_v4::loopback(), 0);
      port_ = listener_->port();
    });
    testing::TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key};
    options.timeout = std::chrono::milliseconds(30000);
    client_ = testing::TestClient::connect("127.0.0.1", port_, options);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
  }
  ~Loopback() {
    client_.reset();
    queue_.sync([&] {
      if (connection_) {
        connection_->setEventHandler(nullptr);
        connection_->cancel();
      }
      listener_->stop();
      connection_.reset();
      listener_.reset();
    });
  }

  testing::TestClient& client() { return *client_; }
  double serverCpuSeconds() { return queue_.sync([] { return threadCpuSeconds(); }); }
  bool ok() const { return client_ != nullptr; }

  void serverSends(const Bytes& payload, std::size_t count) {
    queue_.post([this, &payload, count] {
      for (std::size_t i = 0; i < count; ++i) connection_->send(makeFrame(FrameKind::video, payload));
    });
  }
  void waitForFrames(std::size_t total) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return framesReceived_ >= total; });
  }

 private:
  base::SerialQueue queue_{"bench.server"};
  std::shared_ptr<TlsListener> listener_;
  std::shared_ptr<FramedConnection> connection_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::TestClient> client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::size_t framesReceived_ = 0;
  std::size_t bytesReceived_ = 0;
};

// The same stream written by a plain blocking OpenSSL loop on its own thread, with the host's TLS
// configuration: what TLS on loopback costs without the framed connection and the queue.
void BM_PlainTlsWriterBaseline(benchmark::State& state) {
  const auto frameSize = static_cast<std::size_t>(state.range(0));
  const std::size_t perIteration = std::max<std::size_t>(1, kBytesPerIteration / frameSize);
  auto tls = TlsServerContext::create({kPhone}).value();
  sockaddr_in address{};
  const int listener = loopbackListener(address);

  std::mutex mutex;
  std::condition_variable wake;
  std::size_t requested = 0;
  bool stop = false;
  double writerCpu = 0;
  std::thread writer([&] {
    const double cpuStart = threadCpuSeconds();
    const int fd = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(tls->native());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const Bytes payload(frameSize, 0x5A);
      for (;;) {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return requested > 0 || stop; });
        if (stop) break;
        const std::size_t count = std::exchange(requested, 0);
        lock.unlock();
        for (std::size_t i = 0; i < count; ++i) {
          const auto frame = makeFrame(FrameKind::video, payload);
          // The host's context allows partial writes.
          for (std::size_t offset = 0, written = 0; offset < frame.size(); offset += written) {
            if (SSL_write_ex(ssl, frame.data() + offset, frame.size() - offset, &written) != 1) return;
          }
        }
      }
    }
    writerCpu = threadCpuSeconds() - cpuStart;
    SSL_free(ssl);
    ::close(fd);
  });

  testing::TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key};
  auto client = testing::TestClient::connect("127.0.0.1", ntohs(address.sin_port), options);
  testing::TestClient::Frame frame;
  std::size_t total = 0;
  const double clientStart = threadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!client) {
      state.SkipWithError("cannot connect");
      break;
    }
    auto request = [&](std::size_t count) {
      {
        std::lock_guard lock(mutex);
        requested += count;
      }
      wake.notify_all();
    };
    request(std::min(kWindow, perIteration));
    for (std::size_t i = 0; i < perIteration; ++i) {
      if (client->readFrame(frame) != testing::TestClient::ReadStatus::frame) {
        state.SkipWithError("frame lost");
        break;
      }
      if (i + kWindow < perIteration) request(1);
    }
    total += perIteration * frameSize;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  wake.notify_all();
  client.reset();
  writer.join();
  ::close(listener);
  reportLoad(state, wall, writerCpu, threadCpuSeconds() - clientStart);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  record("plain TLS writer, " + std::to_string(frameSize / 1024) + " KiB frames", total, wall);
}
BENCHMARK(BM_PlainTlsWriterBaseline)->Arg(1 << 20)->UseRealTime()->MinTime(1.0)->Repetitions(3);

void BM_SendVideoFrames(benchmark::State& state) {
  const auto frameSize = static_cast<std::size_t>(state.range(0));
  const std::size_t perIteration = std::max<std::size_t>(1, kBytesPerIteration / frameSize);
  Loopback loopback;
  if (!loopback.ok()) {
    state.SkipWithError("cannot connect");
    return;
  }
  // Nothing is sent before the first iteration.
  const Bytes payload(frameSize, 0x5A);
  testing::TestClient::Frame frame;
  std::size_t total = 0;
  const double serverStart = loopback.serverCpuSeconds();
  const double clientStart = threadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    loopback.serverSends(payload, std::min(kWindow, perIteration));
    for (std::size_t i = 0; i < perIteration; ++i) {
      if (loopback.client().readFrame(frame) != testing::TestClient::ReadStatus::frame ||
          frame.payload.size() != frameSize) {
        state.SkipWithError("frame lost");
        return;
      }
      // Like the phone's acknowledgement: each frame read lets the host produce one more.
      if (i + kWindow < perIteration) loopback.serverSends(payload, 1);
    }
    total += perIteration * frameSize;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double serverCpu = loopback.serverCpuSeconds() - serverStart;
  reportLoad(state, wall, serverCpu, threadCpuSeconds() - clientStart);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  const std::string name = "send " + std::to_string(frameSize / 1024) + " KiB video frames";
  record(name, total, wall);
  // The host's own cost, whatever the reader's speed: bytes per second of server-queue CPU time.
  record(name + ", per host CPU s", total, serverCpu);
}
BENCHMARK(BM_SendVideoFrames)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(3);

void BM_ReceiveVideoFrames(benchmark::State& state) {
  const auto frameSize = static_cast<std::size_t>(state.range(0));
  const std::size_t perIteration = std::max<std::size_t>(1, kBytesPerIteration / frameSize);
  Loopback loopback;
  if (!loopback.ok()) {
    state.SkipWithError("cannot connect");
    return;
  }
  const Bytes frame = makeFrame(FrameKind::video, Bytes(frameSize, 0x5A));
  std::size_t total = 0;
  std::size_t frames = 0;
  const double serverStart = loopback.serverCpuSeconds();
  const double clientStart = threadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (std::size_t i = 0; i < perIteration; ++i) {
      if (!loopback.client().sendRaw(frame)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    frames += perIteration;
    loopback.waitForFrames(frames);
    total += perIteration * frameSize;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  reportLoad(state, wall, loopback.serverCpuSeconds() - serverStart, threadCpuSeconds() - clientStart);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  record("receive " + std::to_string(frameSize / 1024) + " KiB video frames", total, wall);
}
BENCHMARK(BM_ReceiveVideoFrames)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime()->MinTime(1.0)->Repetitions(3);

}  // namespace
}  // namespace velorine::protocol

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  using velorine::protocol::results;
  const auto baseline = results.find("AES-128-GCM, one core");
  if (baseline == results.end()) return 0;
  std::printf("\n%-44s %10s %12s\n", "FramedConnection over loopback TLS", "MB/s", "of cipher");
  std::printf("%-44s %10.0f %11.0f%%\n", baseline->first.c_str(), baseline->second, 100.0);
  // One thread that encrypts and then writes each byte can go no faster than both costs added up.
  if (const auto tcp = results.find("loopback TCP, one core"); tcp != results.end()) {
    const double bound = 1.0 / (1.0 / baseline->second + 1.0 / tcp->second);
    std::printf("%-44s %10.0f %11.0f%%\n", "cipher + loopback TCP on one core (bound)", bound,
                100.0 * bound / baseline->second);
  }
  for (const auto& [name, rate] : results) {
    if (name == baseline->first) continue;
    std::printf("%-44s %10.0f %11.0f%%\n", name.c_str(), rate, 100.0 * rate / baseline->second);
  }
  return 0;
}
