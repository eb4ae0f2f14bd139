// The server over real TLS on loopback: a refused phone reads its reason before its connection ends.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "base/serial_queue.h"
#include "control/input_sink.h"
#include "support/pairing.h"
#include "protocol/coding.h"
#include "protocol/tls_context.h"
#include "protocol/tls_listener.h"
#include "server/device_registry.h"
#include "server/host_server.h"
#include "server/scripted_listener.h"
#include "support/loopback_server_services.h"
#include "support/test_client.h"

namespace velorine::server {
namespace {

using velorine::testing::helloMessage;
using velorine::testing::helloProof;
using velorine::testing::loopbackServerServices;
using velorine::testing::pairDirectly;
using velorine::testing::pairProof;
using velorine::testing::stopAndRelease;
using velorine::testing::TestClient;

// Joins a real TlsListener to a HostServer by hand: the server never starts sharing here, and each
// transport the listener yields goes to accept(). The one phone is paired straight through the
// registry, so a test starts with a device id and key that already work.
class TlsHost {
 public:
  TlsHost() {
    server_ = HostServer::create(loopbackServerServices(queue_, main_, registry));
    device = pairDirectly(*registry, "iPhone", challenge_);
    queue_->sync([&] {
      // The pairing above has to come first. These TLS parameters are built from the credentials
      // the registry holds at this moment, so a device added afterwards would not be among them.
      listener_ = protocol::TlsListener::create(queue_->context(), protocol::tlsParameters(registry->credentials()).value());
      listener_->onTransport([this](std::shared_ptr<protocol::TlsTransport> transport) {
        server_->accept(std::shared_ptr<protocol::Transport>(std::move(transport)));
      });
      // Port 0 lets the system pick a free port, so tests running side by side don't collide. The
      // real number can be read only after listen(), and the tests connect to that one.
      const auto error = listener_->listen(asio::ip::address_v4::loopback(), 0);
      EXPECT_FALSE(error) << error->description();
      port_ = listener_->port();
    });
  }
  // The listener stops first, and on its own queue, because its transport callback captures this
  // and uses server_. Releasing the server earlier would leave that callback with nothing to hand
  // a new connection to.
  ~TlsHost() {
    queue_->sync([&] { listener_->stop(); });
    stopAndRelease(server_, *queue_);
  }

  std::uint16_t port() const { return port_; }

  std::shared_ptr<DeviceRegistry> registry =
      std::make_shared<DeviceRegistry>(std::make_shared<MemoryKeychainStore>());
  DeviceRegistry::Device device;

 private:
  // Serves only the direct pairing in the constructor. A connecting client proves itself against
  // the challenge the server sends it, not against this one.
  base::Bytes challenge_ = base::Bytes(32, 1);
  std::shared_ptr<base::SerialQueue> queue_ = std::make_shared<base::SerialQueue>("dev.velorine.server");
  std::shared_ptr<base::SerialQueue> main_ = std::make_shared<base::SerialQueue>("main");
  std::shared_ptr<HostServer> server_;
  std::shared_ptr<protocol::TlsListener> listener_;
  std::uint16_t port_ = 0;
};

// Gives nothing in three cases: the read brought no frame, the payload did not decode, or it held
// another kind of server message. Asserting on the result therefore checks both that a message
// came and that it was an M.
template <class M>
std::optional<M> decode(const TestClient::ReadResult& read) {
  if (read.status != TestClient::ReadStatus::frame) return std::nullopt;
  auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(base::ByteView(read.frame.payload));
  if (!message || !std::holds_alternative<M>(message.value())) return std::nullopt;
  return std::get<M>(message.value());
}

bool sendMessage(TestClient& client, const protocol::ClientMessage& message) {
  return client.sendFrame(protocol::FrameKind::control, base::asBytes(protocol::sharedEncoder().encode(message).value()));
}

// The last argument of helloMessage makes this a hello the server turns down; the expected text
// says that Mac and iPhone use different protocol versions. Real sockets matter here: closing a
// TCP socket with input still unread can reset the connection and throw away what the peer has not
// read yet, and the pings provide just such input.
TEST(HostServerOverTlsTest, RefusedPhoneReadsItsErrorBeforeTheEnd) {
  TlsHost host;
  std::string why;
  auto client = TestClient::connect("127.0.0.1", host.port(), {.identity = host.device.id, .key = host.device.key}, &why);
  ASSERT_NE(client, nullptr) << why;

  const auto challenge = decode<protocol::server::AuthenticationChallenge>(client->readFrame());
  ASSERT_TRUE(challenge);
  ASSERT_TRUE(sendMessage(*client, helloMessage(host.device, challenge->value, 9)));
  // A phone that goes on talking after its refusal is still told why, and hears nothing else.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(sendMessage(*client, protocol::client::Ping{double(i)}));

  // The very next frame has to be the refusal. A reply to one of the pings ahead of it would make
  // decode return nothing and fail the test.
  const auto error = decode<protocol::server::Error>(client->readFrame());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Mac ve iPhone farklı protokol sürümleri kullanıyor. İki uygulamayı da güncelle.");
  EXPECT_EQ(client->readFrame().status, TestClient::ReadStatus::closed);
}

// A phone pairs and connects end to end: the server's own listener, the registry and the server, over
// TLS on loopback.
class SharingHost {
 public:
  // Unlike TlsHost, this goes through start(), so the server builds its own listener and rebuilds
  // it when the registry's keys change. The recording advertiser is the way the test learns the
  // port, since start() is given 0 and returns only an optional error.
  SharingHost() {
    auto services = loopbackServerServices(queue_, main_, registry);
    // The announcement tells the port that port 0 became.
    services.makeAdvertiser = [log = advertising_](ServiceAdvertiser::EventHandler) {
      return std::make_unique<testing::RecordingAdvertiser>(log);
    };
    server_ = HostServer::create(std::move(services));
    EXPECT_EQ(server_->start("MAC-E2E", "Masaüstü", 0), std::nullopt);
    // Read once, while the queue is idle: every later registry change announces again from the queue.
    port_ = queue_->sync([&] { return advertising_->calls.back()->port; });
  }
  ~SharingHost() { stopAndRelease(server_, *queue_); }

  // The same port across the listener's rebuilds: the old socket is closed before the new one binds.
  std::uint16_t port() const { return port_; }

  std::shared_ptr<DeviceRegistry> registry =
      std::make_shared<DeviceRegistry>(std::make_shared<MemoryKeychainStore>());

 private:
  std::shared_ptr<base::SerialQueue> queue_ = std::make_shared<base::SerialQueue>("dev.velorine.server");
  std::shared_ptr<base::SerialQueue> main_ = std::make_shared<base::SerialQueue>("main");
  // Shared with the advertiser that the server creates: the lambda in the constructor copies this
  // pointer, so the test reads the same log the advertiser writes.
  std::shared_ptr<testing::RecordingAdvertiser::Log> advertising_ = std::make_shared<testing::RecordingAdvertiser::Log>();
  std::shared_ptr<HostServer> server_;
  std::uint16_t port_ = 0;
};

TEST(HostServerOverTlsTest, PhonePairsWithTheOneTimeCodeThenSaysHelloOnTheSameConnection) {
  SharingHost host;
  const auto code = host.registry->pairingCode();
  std::string why;
  // The one-time code doubles as TLS credentials: its id is the identity and its key the
  // pre-shared key, so a phone that is not yet paired can still complete the handshake.
  auto phone = TestClient::connect("127.0.0.1", host.port(), {.identity = code.id, .key = code.key}, &why);
  ASSERT_NE(phone, nullptr) << why;

  const auto challenge = decode<protocol::server::AuthenticationChallenge>(phone->readFrame());
  ASSERT_TRUE(challenge);
  ASSERT_TRUE(sendMessage(*phone, protocol::client::Pair{"Ayşe'nin iPhone'u", code.id,
                                                         pairProof(code.key, challenge->value, code.id)}));
  const auto paired = decode<protocol::server::Paired>(phone->readFrame());
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->key.size(), 32u);

  // No second challenge is read between pairing and hello. Both proofs answer the challenge sent
  // at the start of the connection, first with the code's key and then with the device key just
  // received.
  ASSERT_TRUE(sendMessage(*phone, protocol::client::Hello{protocol::kProtocolVersion, "Ayşe'nin iPhone'u",
                                                          paired->deviceID,
                                                          helloProof(paired->key, challenge->value, paired->deviceID)}));
  const auto welcome = decode<protocol::server::Welcome>(phone->readFrame());
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->macName, "Masaüstü");

  // The listener was remade with the new keys: the used code opens nothing, the new device key does.
  EXPECT_EQ(TestClient::connect("127.0.0.1", host.port(), {.identity = code.id, .key = code.key}), nullptr);
  auto again = TestClient::connect("127.0.0.1", host.port(), {.identity = paired->deviceID, .key = paired->key}, &why);
  ASSERT_NE(again, nullptr) << why;
  // Getting a challenge proves more than a finished handshake: the rebuilt listener also passed
  // the connection on to the server, which answered it.
  EXPECT_TRUE(decode<protocol::server::AuthenticationChallenge>(again->readFrame()));
}

// A phone resolves the host's name to IPv4 and IPv6 addresses alike: the listener answers on both.
TEST(HostServerOverTlsTest, APhoneReachesTheHostOverIPv4AndIPv6) {
  SharingHost host;
  const auto code = host.registry->pairingCode();
  std::vector<std::string> addresses{"127.0.0.1"};
  // Finds out whether this machine has an IPv6 loopback by binding a throwaway socket to it. The
  // port stays zero from the initialisation, so the probe claims no fixed port, and it is closed
  // before the phones connect.
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool hasIPv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (probe >= 0) ::close(probe);
  if (hasIPv6) addresses.push_back("::1");
  // One code serves both addresses, because these phones stop after reading the challenge and
  // never send Pair, the message that would use the code up.
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    std::string why;
    auto phone = TestClient::connect(address, host.port(), {.identity = code.id, .key = code.key}, &why);
    ASSERT_NE(phone, nullptr) << why;
    EXPECT_TRUE(decode<protocol::server::AuthenticationChallenge>(phone->readFrame()));
  }
  // Skipping comes last, so that a machine without IPv6 has still checked IPv4 before the test is
  // marked as skipped.
  if (!hasIPv6) GTEST_SKIP() << "this system has no IPv6 loopback; IPv4 was reached";
}

TEST(HostServerOverTlsTest, PeersThatFailTheHandshakeNeverReachTheServer) {
  SharingHost host;
  const auto code = host.registry->pairingCode();
  struct Case {
    const char* name;
    velorine::testing::TestClientOptions options;
  };
  // Each row departs from a working connection in one respect: the identity, the key, the TLS
  // version or the cipher. The connect after the loop uses the unaltered code, which shows that
  // the refusals come from those changes and not from a dead listener.
  const Case cases[] = {
      {"unknown identity", {.identity = "dev-AAAAAAAAAAAAAAAA", .key = code.key}},
      {"wrong key", {.identity = code.id, .key = base::Bytes(32, 7)}},
      {"TLS 1.3 only",
       {.identity = code.id,
        .key = code.key,
        .minVersion = velorine::testing::TlsVersion::tls13,
        .maxVersion = velorine::testing::TlsVersion::tls13}},
      {"another cipher", {.identity = code.id, .key = code.key, .cipherList = "PSK-AES256-GCM-SHA384"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TestClient::connect("127.0.0.1", host.port(), c.options), nullptr);
  }
  // The code still works: none of them got far enough to use it up.
  EXPECT_NE(TestClient::connect("127.0.0.1", host.port(), {.identity = code.id, .key = code.key}), nullptr);
}

}  // namespace
}  // namespace velorine::server
