#include <chrono>
#include <functional>

#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

using namespace std::chrono_literals;
namespace c = protocol::client;
using protocol::server::Pong;
using protocol::server::Welcome;

constexpr const char* kVersionText = "Mac ve iPhone farklı protokol sürümleri kullanıyor. İki uygulamayı da güncelle.";
constexpr const char* kHelloText = "Bu iPhone'un eşleştirmesi Mac'te kaldırılmış. Mac'teki yeni QR kodunu okut.";
constexpr const char* kPairText = "Eşleştirme kodu geçersiz veya daha önce kullanılmış. Mac'teki yeni QR kodunu okut.";
constexpr const char* kShareText = "Mac'e gönder oturumu doğrulanamadı.";

struct Refusal {
  const char* name;
  // What the phone sends on a fresh connection, given the paired device and the connection.
  using Make =
      std::function<protocol::ClientMessage(HostServerTest&, const DeviceRegistry::Device&, const Connection&)>;
  Make message;
  const char* text;
};

class RefusalTest : public HostServerTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, PhoneReadsWhyThenIsCutAfterThreeTenthsOfASecond) {
  const auto& refusal = GetParam();
  const auto device = pairedDevice();
  auto connection = connect();
  connection->receive(refusal.message(*this, device, connection));
  run();
  EXPECT_EQ(errors(connection), (std::vector<std::string>{refusal.text}));
  EXPECT_EQ(count<Welcome>(connection), 0u);
  EXPECT_TRUE(clientChanges.empty());
  EXPECT_TRUE(logLines.empty()) << "refusals are not logged";

  // Within the 0.3 s the connection is deaf.
  advance(250ms);
  connection->receive(c::Ping{1});
  advance(49ms);
  EXPECT_EQ(count<Pong>(connection), 0u);
  EXPECT_EQ(connection->cancels, 0);
  advance(1ms);
  EXPECT_EQ(connection->cancels, 1);
}

// A hello with a valid proof, announcing `version`.
Refusal::Make helloOfVersion(std::int64_t version) {
  return [version](auto&, const auto& device, const auto& connection) -> protocol::ClientMessage {
    return HostServerTest::hello(device, connection, version);
  };
}

const DeviceRegistry::Device kStranger{"dev-AAAAAAAAAAAAAAAA", "Yabancı", base::Bytes(32, 9), {}};

INSTANTIATE_TEST_SUITE_P(
    Handshakes, RefusalTest,
    ::testing::Values(
        Refusal{"HelloVersion7WithValidProof", helloOfVersion(7), kVersionText},
        Refusal{"HelloVersion9WithValidProof", helloOfVersion(9), kVersionText},
        Refusal{"HelloFromUnknownDevice",
                [](auto&, const auto&, const auto& connection) -> protocol::ClientMessage {
                  return RefusalTest::hello(kStranger, connection);
                },
                kHelloText},
        Refusal{"HelloWithWrongProof",
                [](auto&, const auto& device, const auto& connection) -> protocol::ClientMessage {
                  auto message = RefusalTest::hello(device, connection);
                  message.proof->front() ^= 1;
                  return message;
                },
                kHelloText},
        Refusal{"HelloWithoutProof",
                [](auto&, const auto& device, const auto& connection) -> protocol::ClientMessage {
                  auto message = RefusalTest::hello(device, connection);
                  message.proof.reset();
                  return message;
                },
                kHelloText},
        Refusal{"HelloWithoutDeviceID",
                [](auto&, const auto& device, const auto& connection) -> protocol::ClientMessage {
                  auto message = RefusalTest::hello(device, connection);
                  message.deviceID.reset();
                  return message;
                },
                kHelloText},
        Refusal{"PairWithWrongProof",
                [](auto& test, const auto&, const auto&) -> protocol::ClientMessage {
                  const auto code = test.registry->pairingCode();
                  return c::Pair{"iPhone", code.id, base::Bytes(32, 1)};
                },
                kPairText},
        Refusal{"PairWithoutPairingID",
                [](auto&, const auto&, const auto&) -> protocol::ClientMessage {
                  return c::Pair{"iPhone", std::nullopt, base::Bytes(32, 1)};
                },
                kPairText},
        Refusal{"ShareHelloVersion7",
                [](auto&, const auto& device, const auto& connection) -> protocol::ClientMessage {
                  auto message = RefusalTest::shareHello(device, connection);
                  message.version = 7;
                  return message;
                },
                kShareText},
        Refusal{"ShareHelloWhileInputIsOff",
                [](auto& test, const auto& device, const auto& connection) -> protocol::ClientMessage {
                  test.server->setInputAllowed(false);
                  return RefusalTest::shareHello(device, connection);
                },
                kShareText},
        Refusal{"ShareHelloFromUnknownDevice",
                [](auto&, const auto&, const auto& connection) -> protocol::ClientMessage {
                  return RefusalTest::shareHello(kStranger, connection);
                },
                kShareText},
        Refusal{"ShareHelloWithWrongProof",
                [](auto&, const auto& device, const auto& connection) -> protocol::ClientMessage {
                  auto message = RefusalTest::shareHello(device, connection);
                  message.proof.back() ^= 0x80;
                  return message;
                },
                kShareText},
        Refusal{"FifthShareHello",
                [](auto& test, const auto& device, const auto& connection) -> protocol::ClientMessage {
                  for (int i = 0; i < 4; ++i) test.connectAuxiliary(device);
                  return RefusalTest::shareHello(device, connection);
                },
                kShareText}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostServerTest, RefusedPhoneIsCutOnlyOnceItsReasonIsWritten) {
  auto connection = connect();
  connection->holdWrites = true;
  connection->receive(hello(kStranger, connection));
  advance(HostServer::kRejectDelay + 1s);
  EXPECT_EQ(connection->cancels, 0) << "cut before the error went out";
  connection->releaseWrites();
  run();
  EXPECT_EQ(connection->cancels, 1);
  EXPECT_EQ(errors(connection), (std::vector<std::string>{kHelloText}));
}

TEST_F(HostServerTest, RefusedPhoneThatReadsNothingIsCutAllTheSame) {
  auto connection = connect();
  connection->holdWrites = true;
  connection->receive(hello(kStranger, connection));
  advance(HostServer::kRejectDelay + HostServer::kRejectFlushLimit - 1ms);
  EXPECT_EQ(connection->cancels, 0);
  advance(1ms);
  EXPECT_EQ(connection->cancels, 1);
  run();
  EXPECT_EQ(connection->cancels, 1) << "cut once";
}

// A peer guessing proofs as fast as it can: each refusal waits for its reason to be written, but the server
// keeps only the newest few of them, with their read buffers given back.
TEST_F(HostServerTest, RefusedConnectionsWaitingToFlushAreBoundedOldestCutFirst) {
  const std::size_t refusals = HostServer::kMaxRefusedConnections + 20;
  std::vector<Connection> connections;
  for (std::size_t i = 0; i < refusals; ++i) {
    auto connection = connect();
    connection->holdWrites = true;
    connection->receive(hello(kStranger, connection));
    run();
    EXPECT_TRUE(connection->buffersReleased) << i;
    connections.push_back(std::move(connection));
  }
  for (std::size_t i = 0; i < refusals; ++i) {
    EXPECT_EQ(connections[i]->cancels, i < 20 ? 1 : 0) << i;
    EXPECT_EQ(errors(connections[i]), (std::vector<std::string>{kHelloText})) << i;
  }
  // Nothing else holds the refused: the server lets go of each one it cut.
  std::vector<std::weak_ptr<ScriptedPeerConnection>> weak(connections.begin(), connections.end());
  connections.clear();
  run();
  EXPECT_EQ(std::count_if(weak.begin(), weak.end(), [](const auto& w) { return !w.expired(); }),
            static_cast<std::ptrdiff_t>(HostServer::kMaxRefusedConnections));
  advance(HostServer::kRejectDelay + HostServer::kRejectFlushLimit);
  EXPECT_TRUE(std::all_of(weak.begin(), weak.end(), [](const auto& w) { return w.expired(); }));
}

TEST_F(HostServerTest, HelloMakesTheConnectionTheClient) {
  protocol::HostKeyboardLayout layout;
  layout.name = "ABD";
  server->updateKeyboardLayout(layout);
  const auto device = pairedDevice();
  auto client = connectClient(device);

  EXPECT_EQ(clientChanges, (std::vector<std::optional<std::string>>{device.name}));
  const auto messages = client->messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<protocol::server::AuthenticationChallenge>(*messages[0]));
  EXPECT_EQ(std::get<Welcome>(*messages[1]), (Welcome{8, "Mac", 0, 0, true, std::nullopt}));
  // Nothing is shared yet: the stream's start says so.
  EXPECT_EQ(std::get<protocol::server::Status>(*messages[2]),
            (protocol::server::Status{true, false, "Mac'te paylaşılacak ekran seçilmedi."}));
  EXPECT_EQ(std::get<protocol::server::HostInfo>(*messages[3]).keyboard, layout);
  EXPECT_EQ(std::get<protocol::server::Privacy>(*messages[4]), (protocol::server::Privacy{false, std::nullopt}));
  onQueue([&] { EXPECT_TRUE(server->isAuthorized(1)); });
  // A client is not cut by the pending timeout.
  advance(HostServer::kPendingTimeout);
  EXPECT_EQ(client->cancels, 0);
}

TEST_F(HostServerTest, SamePhoneOnANewConnectionTakesOver) {
  const auto device = pairedDevice();
  auto old = connectClient(device);
  input->calls.clear();
  auto fresh = connect();
  // The hook records what had happened to the old client when the new one is greeted.
  std::size_t releasesBeforeGreeting = 0;
  auto h = hooks();
  h.hostInfo = [&](const auto&) -> protocol::ServerMessage {
    releasesBeforeGreeting = releaseAlls();
    return protocol::server::HostInfo{};
  };
  server->setHooks(h);

  fresh->receive(hello(device, fresh));
  run();
  EXPECT_EQ(old->cancels, 1);
  EXPECT_EQ(releasesBeforeGreeting, 1u);
  EXPECT_EQ(clientChanges, (std::vector<std::optional<std::string>>{device.name, std::nullopt, device.name}));
  EXPECT_EQ(count<Welcome>(fresh), 1u);

  // The old connection said nothing more: its closed event was never delivered.
  old->receive(c::Ping{2});
  run();
  EXPECT_EQ(count<Pong>(old), 0u);
  fresh->receive(c::Ping{3});
  run();
  EXPECT_EQ(count<Pong>(fresh), 1u);
}

TEST_F(HostServerTest, HelloAgainOnTheClientConnectionKeepsItsState) {
  const auto device = pairedDevice();
  auto client = connectClient(device);
  input->calls.clear();
  client->receive(hello(device, client));
  run();
  EXPECT_EQ(releaseAlls(), 0u);
  EXPECT_EQ(count<Welcome>(client), 2u);
  EXPECT_EQ(clientChanges, (std::vector<std::optional<std::string>>{device.name, device.name}));
}

TEST_F(HostServerTest, PairThenHelloOverTheSameChallengeMakesTheClient) {
  auto connection = connect();
  const auto challenge = challengeOf(connection);
  const auto code = registry->pairingCode();
  connection->receive(c::Pair{"Ayşe'nin iPhone'u", code.id, ::velorine::testing::pairProof(code.key, challenge, code.id)});
  run();
  const auto paired = connection->sent<protocol::server::Paired>();
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].key.size(), 32u);
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("Ayşe'nin iPhone'u"), std::string::npos);
  EXPECT_TRUE(clientChanges.empty()) << "pairing alone makes no client";

  const DeviceRegistry::Device device{paired[0].deviceID, "Ayşe'nin iPhone'u", paired[0].key, {}};
  connection->receive(hello(device, connection));
  run();
  EXPECT_EQ(clientChanges, (std::vector<std::optional<std::string>>{device.name}));
  EXPECT_EQ(count<Welcome>(connection), 1u);
  EXPECT_TRUE(errors(connection).empty());
}

TEST_F(HostServerTest, PairedPhoneThatNeverSaysHelloIsCutByThePendingTimeout) {
  auto connection = connect();
  const auto code = registry->pairingCode();
  connection->receive(
      c::Pair{"iPhone", code.id, ::velorine::testing::pairProof(code.key, challengeOf(connection), code.id)});
  advance(HostServer::kPendingTimeout);
  EXPECT_EQ(count<protocol::server::Paired>(connection), 1u);
  EXPECT_EQ(connection->cancels, 1);
}

TEST_F(HostServerTest, ClientWhosePhoneWasRemovedIsReleasedThenRefused) {
  const auto device = pairedDevice();
  auto client = connectClient(device);
  input->calls.clear();
  registry->remove(device.id);
  client->receive(c::Ping{1});
  run();
  EXPECT_EQ(releaseAlls(), 1u);
  EXPECT_EQ(errors(client), (std::vector<std::string>{"Bu iPhone'un eşleştirmesi Mac'te kaldırıldı."}));
  EXPECT_EQ(count<Pong>(client), 0u);
  advance(HostServer::kRejectDelay);
  EXPECT_EQ(client->cancels, 1);
  EXPECT_EQ(clientChanges.back(), std::nullopt);
}

TEST_F(HostServerTest, AuxiliaryIsRefusedOnItsNextMessageOnceItsPermissionIsGone) {
  struct Case {
    const char* name;
    std::function<void(HostServerTest&, const DeviceRegistry::Device&)> revoke;
  };
  const Case cases[] = {
      {"phone removed", [](auto& test, const auto& device) { test.registry->remove(device.id); }},
      {"input off", [](auto& test, const auto&) { test.server->setInputAllowed(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto device = pairedDevice();
    auto auxiliary = connectAuxiliary(device);
    EXPECT_EQ(auxiliary->sent<Welcome>(), (std::vector<Welcome>{{8, "Mac", 0, 0, true, true}}));
    c.revoke(*this, device);
    run();
    EXPECT_TRUE(errors(auxiliary).empty()) << "nothing until it speaks";
    auxiliary->receive(c::Ping{1});
    run();
    EXPECT_EQ(errors(auxiliary), (std::vector<std::string>{"Aktarım izni kaldırıldı."}));
    EXPECT_EQ(count<Pong>(auxiliary), 0u);
  }
}

TEST_F(HostServerTest, UndecodableFrameIsLoggedAndTheConnectionStays) {
  auto connection = connect();
  connection->receiveRaw(base::toBytes(R"({"teleport":{}})"));
  connection->receive(c::Ping{4});
  run();
  EXPECT_EQ(logLines.size(), 1u);
  EXPECT_EQ(count<Pong>(connection), 1u);
  EXPECT_EQ(connection->cancels, 0);
}

TEST_F(HostServerTest, WhoIsAuthorized) {
  const auto device = pairedDevice();
  auto pending = connect();     // 1
  auto client = connectClient(device);  // 2
  auto auxiliary = connectAuxiliary(pairedDevice("iPad"));  // 3
  server->setInputAllowed(false);
  run();
  onQueue([&] {
    EXPECT_FALSE(server->isAuthorized(1));
    EXPECT_TRUE(server->isAuthorized(2));
    EXPECT_TRUE(server->isAuthorized(3)) << "the switch is not part of it";
    EXPECT_FALSE(server->isAuthorized(99));
  });
  registry->remove(device.id);
  onQueue([&] { EXPECT_FALSE(server->isAuthorized(2)); });
}

}  // namespace
}  // namespace velorine::server::testing
