/*
 * Drives scripted phones through arrival and departure on virtual time and checks what the server
 * leaves behind. The tests take connections from the fixture, end them from the phone's side or
 * let time run out, and drain the server queue before reading results. What happened is read from
 * the fixture's shared records of client changes, log lines and input calls, and weak pointers
 * show whether a connection is still held.
 */
#include <chrono>
#include <set>

#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

using namespace std::chrono_literals;
using protocol::server::Pong;

TEST_F(HostServerTest, SilentPhoneIsCutAt15SecondsAndLeavesNoTrace) {
  auto connection = connect();
  ASSERT_EQ(challengeOf(connection).size(), 32u);
  // 14.9 s and then 0.1 s bracket the limit: nothing may be cut at 14,900 ms, and the one cut is
  // due at exactly 15,000 ms.
  advance(14900ms);
  EXPECT_EQ(connection->cancels, 0);
  advance(100ms);
  EXPECT_EQ(connection->cancels, 1);
  EXPECT_EQ(connection->messages().size(), 1u) << "cut without a message";

  // The test gives up its own reference first, so the weak pointer expires only if neither the
  // server nor work left on its queue keeps the connection.
  const std::weak_ptr<ScriptedPeerConnection> weak = connection;
  connection.reset();
  run();
  EXPECT_TRUE(weak.expired()) << "the server still holds the connection";
}

TEST_F(HostServerTest, PhoneThatLeavesBeforeItIsReadyGetsNoChallengeAndLeavesNoTrace) {
  auto connection = ScriptedPeerConnection::create(*queue);
  onQueue([&] { server->accept(connection); });
  EXPECT_TRUE(connection->started);
  connection->end(protocol::ConnectionError(protocol::NetworkError{{}, "reset"}));
  run();
  EXPECT_TRUE(connection->frames.empty());
  EXPECT_TRUE(logLines.empty()) << "only the client's end is logged";

  const std::weak_ptr<ScriptedPeerConnection> weak = connection;
  connection.reset();
  // Any timer armed when the connection was accepted comes due here, so it cannot be what still
  // holds it.
  advance(HostServer::kPendingTimeout);
  EXPECT_TRUE(weak.expired());
}

TEST_F(HostServerTest, EveryPhoneGetsItsOwnChallenge) {
  // A set drops duplicates, so five entries after five inserts mean five different challenges.
  std::set<base::Bytes> challenges;
  for (int i = 0; i < 5; ++i) challenges.insert(challengeOf(connect()));
  EXPECT_EQ(challenges.size(), 5u);
  for (const auto& challenge : challenges) EXPECT_EQ(challenge.size(), 32u);
}

TEST_F(HostServerTest, ClientThatClosesEndsItsSessionOnce) {
  struct Case {
    std::optional<protocol::ConnectionError> error;
    bool logged;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {protocol::ConnectionError(protocol::NetworkError{std::make_error_code(std::errc::connection_reset), ""}), true},
  };
  for (const auto& c : cases) {
    SetUp();
    logLines.clear();
    clientChanges.clear();
    const auto device = pairedDevice();
    HostServer::Target target;
    target.source = streaming::DisplaySource{{1, 1512, 982}, 1.0};
    target.bounds = {0, 0, 1512, 982};
    server->setTarget(target);
    auto client = connectClient(device);
    const auto display = displayCaptures.back();
    display->completeStart(std::nullopt);
    run();
    // Cleared after the connection is up, so the single release counted below belongs to the
    // client's end.
    input->calls.clear();

    client->end(c.error);
    run();
    EXPECT_EQ(clientChanges, (std::vector<std::optional<std::string>>{device.name, std::nullopt}));
    EXPECT_EQ(releaseAlls(), 1u);
    EXPECT_EQ(display->stops, 1) << "the stream ends with its client";
    if (c.logged) {
      ASSERT_EQ(logLines.size(), 1u);
      EXPECT_NE(logLines[0].find(c.error->description()), std::string::npos) << logLines[0];
    } else {
      EXPECT_TRUE(logLines.empty());
    }
  }
}

TEST_F(HostServerTest, AuxiliaryThatClosesTakesOnlyItsOwnEntries) {
  const auto device = pairedDevice();
  auto client = connectClient(device);
  auto auxiliary = connectAuxiliary(device);
  auto other = connectAuxiliary(device);
  input->calls.clear();

  auxiliary->end();
  run();
  // The one change is the client's arrival; a second would mean that the auxiliary's end was taken
  // for the client's.
  EXPECT_EQ(clientChanges.size(), 1u);
  EXPECT_EQ(releaseAlls(), 0u);

  for (const auto& connection : {client, other}) connection->receive(protocol::client::Ping{1});
  run();
  EXPECT_EQ(count<Pong>(client), 1u);
  EXPECT_EQ(count<Pong>(other), 1u);
  // Its place among the four is free again.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(errors(connectAuxiliary(device)).empty()) << i;
}

}  // namespace
}  // namespace velorine::server::testing
