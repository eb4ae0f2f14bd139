// A hostile machine on the LAN opens 1,000 TCP connections to the real listener and never says a word;
// then a paired phone connects among them. Prints the process's descriptors and memory before, during and
// after the flood, and the phone's time from connect() to its first frame, next to the same time without
// a flood measured in the same run. A second round keeps the flood coming (new silent connections as
// fast as one thread can open them, the oldest closed to stay at 1,000) while the phone connects.
//
// The silent peers' own ends are sockets of this process too; "host fds" leaves them out.
// Build with optimisation and without sanitizers for meaningful memory figures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "base/file_limit.h"
#include "base/serial_queue.h"
#include "protocol/framed_connection.h"
#include "protocol/tls_listener.h"
#include "support/test_client.h"

namespace velorine::protocol {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSilentPeers = 1000;
const Credential kPhone{"dev-0123456789ABCDEF", base::Bytes(32, 0x42)};

// The host side: the listener on a server queue; every phone that completes the handshake is greeted with
// one control frame.
class Host {
 public:
  Host() {
    queue_.sync([&] {
      listener_ = TlsListener::create(queue_.context(), tlsParameters({kPhone}).value());
      listener_->onTransport([this](std::shared_ptr<TlsTransport> transport) {
        auto connection = FramedConnection::create(std::move(transport), queue_);
        std::weak_ptr<FramedConnection> weak = connection;
        connection->setEventHandler([weak](FramedConnection::Event event) {
          if (!std::holds_alternative<FramedConnection::Ready>(event)) return;
          if (auto self = weak.lock()) self->send(makeFrame(FrameKind::control, base::asBytes("{\"ready\":{}}")));
        });
        connections_.push_back(connection);
        connection->start();
      });
      listener_->onHandshakeFailure([this](const NetworkError&) { ++handshakeFailures_; });
      listener_->onAcceptPaused([this](const NetworkError&) { ++acceptPauses_; });
      if (auto error = listener_->listen(asio::ip::address_v4::loopback(), 0)) {
        std::fprintf(stderr, "cannot listen: %s\n", error->description().c_str());
        std::exit(1);
      }
      port_ = listener_->port();
    });
  }
  ~Host() {
    queue_.sync([&] {
      listener_->stop();
      for (auto& connection : connections_) connection->cancel();
      connections_.clear();
      listener_.reset();
    });
  }
  std::uint16_t port() const { return port_; }
  int handshakeFailures() const { return handshakeFailures_; }
  int acceptPauses() const { return acceptPauses_; }
  // Lets the queue finish what it is doing.
  void settle() { queue_.sync([] {}); }

 private:
  base::SerialQueue queue_{"bench.server"};
  std::shared_ptr<TlsListener> listener_;
  std::vector<std::shared_ptr<FramedConnection>> connections_;
  std::uint16_t port_ = 0;
  std::atomic<int> handshakeFailures_{0};
  std::atomic<int> acceptPauses_{0};
};

int connectSilently(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int openDescriptors() {
  const auto entries =
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  return static_cast<int>(entries) - 1;  // less the iterator's own
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void report(const char* moment, int silentOpen) {
  const int fds = openDescriptors();
  std::printf("%-34s process fds %5d   host fds %5d   RSS %7.1f MiB\n", moment, fds, fds - silentOpen,
              static_cast<double>(residentKiB()) / 1024.0);
}

// connect() to the first frame: TCP, the TLS handshake, the host's greeting. Negative when it failed.
double phoneMilliseconds(std::uint16_t port) {
  testing::TestClientOptions options{.identity = kPhone.identity, .key = kPhone.key, .timeout = 10'000ms};
  const auto start = Clock::now();
  std::string error;
  auto phone = testing::TestClient::connect("127.0.0.1", port, options, &error);
  if (!phone || phone->readFrame().status != testing::TestClient::ReadStatus::frame) {
    std::printf("  phone failed: %s\n", error.c_str());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace
}  // namespace velorine::protocol

int main() {
  using namespace velorine;
  using namespace velorine::protocol;
  const auto limit = base::raiseOpenFileLimit();
  if (!limit) {
    std::fprintf(stderr, "cannot raise the file limit: %s\n", limit.error().message().c_str());
    return 1;
  }
  std::printf("soft file limit %llu, %d silent peers, at most %zu handshakes in flight\n\n",
              static_cast<unsigned long long>(*limit), kSilentPeers, TlsListenerOptions{}.maxHandshakes);

  Host host;
  const double alone = phoneMilliseconds(host.port());
  host.settle();
  report("before", 0);

  std::deque<int> silent;
  for (int i = 0; i < kSilentPeers; ++i) {
    const int fd = connectSilently(host.port());
    if (fd >= 0) silent.push_back(fd);
  }
  // The listener has taken them all once every one beyond its bound has been dropped.
  const int expectedDrops = kSilentPeers - static_cast<int>(TlsListenerOptions{}.maxHandshakes);
  const auto deadline = Clock::now() + 5s;
  while (host.handshakeFailures() < expectedDrops && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  host.settle();
  report("during: 1,000 silent peers", static_cast<int>(silent.size()));

  const double amongSilent = phoneMilliseconds(host.port());
  host.settle();
  report("during: phone connected", static_cast<int>(silent.size()));

  // The flood goes on while the phone connects: a new silent connection as fast as one thread can open
  // them, the oldest closed to keep 1,000.
  std::atomic<bool> flooding{true};
  std::atomic<int> opened{0};
  std::mutex silentMutex;
  std::thread flood([&] {
    while (flooding) {
      const int fd = connectSilently(host.port());
      if (fd < 0) continue;
      ++opened;
      std::lock_guard lock(silentMutex);
      silent.push_back(fd);
      if (silent.size() > static_cast<std::size_t>(kSilentPeers)) {
        ::close(silent.front());
        silent.pop_front();
      }
    }
  });
  std::this_thread::sleep_for(200ms);
  const int openedBefore = opened;
  const auto floodStart = Clock::now();
  const double duringFlood = phoneMilliseconds(host.port());
  const double floodRate =
      (opened - openedBefore) / std::max(1e-3, std::chrono::duration<double>(Clock::now() - floodStart).count());
  flooding = false;
  flood.join();
  host.settle();
  report("during: flood still coming", static_cast<int>(silent.size()));

  for (int fd : silent) ::close(fd);
  silent.clear();
  // Closed peers end their handshakes at once (end of stream); give the queue a moment to see them all.
  std::this_thread::sleep_for(500ms);
  host.settle();
  report("after: silent peers gone", 0);

  std::printf("\nphone, connect() to first frame:\n");
  std::printf("  alone (baseline)                 %8.2f ms\n", alone);
  std::printf("  among 1,000 silent peers         %8.2f ms\n", amongSilent);
  std::printf("  while the flood goes on          %8.2f ms   (flood at %.0f connections/s)\n", duringFlood,
              floodRate);
  std::printf("handshakes dropped or failed: %d; accept pauses (out of descriptors): %d\n",
              host.handshakeFailures(), host.acceptPauses());
  return alone < 0 || amongSilent < 0 || duringFlood < 0 ? 1 : 0;
}
