// The server over real TLS on loopback: a refused phone reads its reason before its connection ends.

#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>

#include "base/serial_queue.h"
#include "control/input_sink.h"
#include "fakes/fake_cursor_provider.h"
#include "fakes/fake_input_sink.h"
#include "protocol/auth.h"
#include "protocol/coding.h"
#include "protocol/tls_context.h"
#include "protocol/tls_listener.h"
#include "server/device_registry.h"
#include "server/host_server.h"
#include "support/test_client.h"

namespace velorine::server {
namespace {

using velorine::testing::TestClient;

class TlsHost {
 public:
  TlsHost() {
    HostServer::Services services;
    services.queue = queue_;
    services.main = main_;
    services.registry = registry;
    services.input = std::make_shared<fakes::FakeInputSink>();
    services.cursor = std::make_shared<fakes::FakeCursorProvider>();
    server_ = HostServer::create(std::move(services));
    device = registry
                 ->pair("iPhone", registry->pairingCode().id,
                        protocol::hmacSha256(registry->pairingCode().key,
                                             protocol::authenticationTranscript(challenge_, false,
                                                                                registry->pairingCode().id)),
                        challenge_)
                 .value();
    queue_->sync([&] {
      listener_ = protocol::TlsListener::create(queue_->context(), protocol::tlsParameters(registry->credentials()));
      listener_->onTransport([this](std::shared_ptr<protocol::TlsTransport> transport) {
        server_->accept(std::shared_ptr<protocol::Transport>(std::move(transport)));
      });
      const auto error = listener_->listen(asio::ip::address_v4::loopback(), 0);
      EXPECT_FALSE(error) << error->description();
      port_ = listener_->port();
    });
  }
  ~TlsHost() {
    queue_->sync([&] { listener_->stop(); });
    server_->stop();
  }

  std::uint16_t port() const { return port_; }

  std::shared_ptr<DeviceRegistry> registry =
      std::make_shared<DeviceRegistry>(std::make_shared<MemoryKeychainStore>());
  DeviceRegistry::Device device;

 private:
  base::Bytes challenge_ = base::Bytes(32, 1);
  std::shared_ptr<base::SerialQueue> queue_ = std::make_shared<base::SerialQueue>("dev.velorine.server");
  std::shared_ptr<base::SerialQueue> main_ = std::make_shared<base::SerialQueue>("main");
  std::shared_ptr<HostServer> server_;
  std::shared_ptr<protocol::TlsListener> listener_;
  std::uint16_t port_ = 0;
};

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

TEST(HostServerOverTlsTest, RefusedPhoneReadsItsErrorBeforeTheEnd) {
  TlsHost host;
  std::string why;
  auto client = TestClient::connect("127.0.0.1", host.port(), {.identity = host.device.id, .key = host.device.key}, &why);
  ASSERT_NE(client, nullptr) << why;

  const auto challenge = decode<protocol::server::AuthenticationChallenge>(client->readFrame());
  ASSERT_TRUE(challenge);
  const auto proof = protocol::hmacSha256(host.device.key,
                                          protocol::authenticationTranscript(challenge->value, true, host.device.id));
  ASSERT_TRUE(sendMessage(*client, protocol::client::Hello{9, "iPhone", host.device.id, proof}));
  // A phone that goes on talking after its refusal is still told why, and hears nothing else.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(sendMessage(*client, protocol::client::Ping{double(i)}));

  const auto error = decode<protocol::server::Error>(client->readFrame());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Mac ve iPhone farklı protokol sürümleri kullanıyor. İki uygulamayı da güncelle.");
  EXPECT_EQ(client->readFrame().status, TestClient::ReadStatus::closed);
}

}  // namespace
}  // namespace velorine::server
