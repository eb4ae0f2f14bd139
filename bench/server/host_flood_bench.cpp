// A hostile machine on the LAN floods the sharing host: 1,000 TCP connections that never say a word, then
// 1,000 that complete TLS with the pairing code and never say hello; a paired phone connects among each
// flood. Everything goes through the real server: its own listener, the registry and the server. Prints
// the host's descriptors and memory before, during and after, and the phone's time from connect() to
// `welcome`, next to the same time without a flood measured in the same run.
//
// The flooding peers' own ends are sockets of this process too; "host fds" leaves them out.
// Build with optimisation and without sanitizers for meaningful memory figures.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file_limit.h"
#include "base/serial_queue.h"
#include "protocol/coding.h"
#include "server/device_registry.h"
#include "server/host_server.h"
#include "support/flood_peers.h"
#include "support/loopback_server_services.h"
#include "support/pairing.h"
#include "support/test_client.h"

namespace velorine::server {
namespace {

using namespace std::chrono_literals;
using velorine::testing::connectSilently;
using velorine::testing::loopbackServerServices;
using velorine::testing::stopAndRelease;
using velorine::testing::openDescriptors;
using velorine::testing::PortAdvertiser;
using velorine::testing::residentKiB;
using Clock = std::chrono::steady_clock;
using velorine::testing::TestClient;

constexpr int kPeers = 1000;

class Host {
 public:
  Host() {
    auto services = loopbackServerServices(queue_, main_, registry);
    services.makeAdvertiser = [port = port_](ServiceAdvertiser::EventHandler) {
      return std::make_unique<PortAdvertiser>(port);
    };
    server_ = HostServer::create(std::move(services));
    phone = velorine::testing::pairDirectly(*registry, "phone", base::Bytes(32, 1));
    if (auto error = server_->start("MAC-BENCH", "bench", 0)) {
      std::fprintf(stderr, "could not listen: %s\n", error->description().c_str());
      std::exit(1);
    }
    portValue_ = queue_->sync([&] { return *port_; });
  }
  ~Host() { stopAndRelease(server_, *queue_); }
  std::uint16_t port() const { return portValue_; }
  void settle() { queue_->sync([] {}); }

  std::shared_ptr<DeviceRegistry> registry = std::make_shared<DeviceRegistry>(std::make_shared<MemoryKeychainStore>());
  DeviceRegistry::Device phone;

 private:
  std::shared_ptr<base::SerialQueue> queue_ = std::make_shared<base::SerialQueue>("dev.velorine.server");
  std::shared_ptr<base::SerialQueue> main_ = std::make_shared<base::SerialQueue>("main");
  std::shared_ptr<std::uint16_t> port_ = std::make_shared<std::uint16_t>(0);
  std::uint16_t portValue_ = 0;
  std::shared_ptr<HostServer> server_;
};

void report(const char* moment, int peerFds) {
  const int fds = openDescriptors();
  std::printf("%-40s process fds %5d   host fds %5d   RSS %7.1f MiB\n", moment, fds, fds - peerFds,
              static_cast<double>(residentKiB()) / 1024.0);
}

std::optional<protocol::ServerMessage> read(TestClient& client) {
  const auto frame = client.readFrame();
  if (frame.status != TestClient::ReadStatus::frame) return std::nullopt;
  auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(base::ByteView(frame.frame.payload));
  if (!message) return std::nullopt;
  return std::move(message.value());
}

// connect() to `welcome`: TCP, TLS, the challenge, hello. Negative when it failed.
double phoneToWelcome(const Host& host) {
  const auto start = Clock::now();
  auto phone = TestClient::connect("127.0.0.1", host.port(),
                                   {.identity = host.phone.id, .key = host.phone.key, .timeout = 10'000ms});
  if (!phone) return -1;
  const auto challenge = read(*phone);
  if (!challenge || !std::holds_alternative<protocol::server::AuthenticationChallenge>(*challenge)) return -1;
  const auto& value = std::get<protocol::server::AuthenticationChallenge>(*challenge).value;
  const protocol::ClientMessage hello = velorine::testing::helloMessage(host.phone, value);
  if (!phone->sendFrame(protocol::FrameKind::control,
                        base::asBytes(protocol::sharedEncoder().encode(hello).value()))) {
    return -1;
  }
  const auto welcome = read(*phone);
  if (!welcome || !std::holds_alternative<protocol::server::Welcome>(*welcome)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace
}  // namespace velorine::server

int main() {
  using namespace velorine;
  using namespace velorine::server;
  const auto limit = base::raiseOpenFileLimit();
  if (!limit) {
    std::fprintf(stderr, "cannot raise the file limit: %s\n", limit.error().message().c_str());
    return 1;
  }
  std::printf("%d peers per flood; at most %zu connections wait for hello, each may send %zu bytes\n\n", kPeers,
              HostServer::kMaxPendingConnections, HostServer::kPendingReceiveLimit);

  Host host;
  const double alone = phoneToWelcome(host);
  host.settle();
  report("before", 0);

  std::vector<int> silent;
  for (int i = 0; i < kPeers; ++i) {
    if (const int fd = connectSilently(host.port()); fd >= 0) silent.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  host.settle();
  report("during: 1,000 silent TCP peers", static_cast<int>(silent.size()));
  const double amongSilent = phoneToWelcome(host);
  host.settle();
  report("during: phone welcomed", static_cast<int>(silent.size()));

  // Peers that know the pairing code (it was on screen) complete TLS and never say hello.
  const auto code = host.registry->pairingCode();
  std::vector<std::unique_ptr<velorine::testing::TestClient>> mute;
  for (int i = 0; i < kPeers; ++i) {
    if (auto peer = velorine::testing::TestClient::connect("127.0.0.1", host.port(), {.identity = code.id, .key = code.key})) {
      mute.push_back(std::move(peer));
    }
  }
  host.settle();
  report("during: + 1,000 peers after TLS", static_cast<int>(silent.size() + mute.size()));
  const double amongMute = phoneToWelcome(host);
  host.settle();
  report("during: phone welcomed", static_cast<int>(silent.size() + mute.size()));

  const std::size_t throughTls = mute.size();
  for (const int fd : silent) ::close(fd);
  silent.clear();
  mute.clear();
  std::this_thread::sleep_for(500ms);
  host.settle();
  report("after: peers gone", 0);

  std::printf("\nphone, connect() to welcome:\n");
  std::printf("  alone (baseline)                          %8.2f ms\n", alone);
  std::printf("  among 1,000 silent TCP peers              %8.2f ms\n", amongSilent);
  std::printf("  among 1,000 more that passed TLS          %8.2f ms   (%zu of them got through TLS)\n", amongMute,
              throughTls);
  return alone < 0 || amongSilent < 0 || amongMute < 0 ? 1 : 0;
}
