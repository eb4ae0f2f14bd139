/*
 * Checks the server's state across starts, stops and switches, and what it tells an identified
 * client as that state changes. Setters are called from the test's thread, the queue is drained,
 * and the result is read from the messages the scripted connection recorded or from the fixture's
 * fakes. Some settings are made before a client connects, because the greeting has to carry
 * whatever was stored by then. Starting and stopping must come from outside the server queue.
 */
#include <chrono>
#include <cmath>
#include <limits>

#include "server/host_server_fixture.h"
#include "support/hex.h"

namespace velorine::server::testing {
namespace {

using protocol::server::Status;

TEST_F(HostServerTest, InputSwitchWithAndWithoutAClient) {
  struct Case {
    bool allowed;
    bool withClient;
    std::size_t releases;  // held input released
    std::size_t statuses;
  };
  // Releasing held input depends only on switching off, and a status only on there being a client.
  // Switching on with a client, for example, gives 0 releases and 1 status.
  const Case cases[] = {
      {false, false, 1, 0},
      {false, true, 1, 1},
      {true, false, 0, 0},
      {true, true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "allowed " << c.allowed << ", client " << c.withClient);
    SetUp();
    const auto device = pairedDevice();
    Connection client;
    if (c.withClient) client = connectClient(device);
    // A file on its way in, with or without a client.
    auto auxiliary = connectAuxiliary(device);
    auxiliary->receive(protocol::client::Transfer{
        protocol::TransferMessage{protocol::TransferOffer{base::Uuid::random(), "a.txt", 3}}});
    run();
    ASSERT_FALSE(transfers.engines.empty());
    const auto receiving = transfers.engines.back();
    input->calls.clear();
    // Connecting may already have sent statuses, so only the difference counts as the switch's
    // doing.
    const auto statusesBefore = client ? count<Status>(client) : 0;
    server->setInputAllowed(c.allowed);
    EXPECT_EQ(server->inputAllowed(), c.allowed) << "visible at once, before the queue runs";
    run();
    EXPECT_EQ(releaseAlls(), c.releases);
    EXPECT_EQ(receiving->isClosed(), !c.allowed) << "only \"off\" closes receiving transfers";
    if (client) {
      const auto statuses = client->sent<Status>();
      ASSERT_EQ(statuses.size() - statusesBefore, c.statuses);
      EXPECT_EQ(statuses.back(), (Status{c.allowed, false, std::nullopt})) << "no streamer: not sharing";
    }
  }
}

// A start on a server that already has connections first ends everything the way a stop does, so
// the restart stands in for the first stop here and the real stop follows it.
TEST_F(HostServerTest, StopEndsEverythingOnceAndRaisesTheGeneration) {
  const auto device = pairedDevice();
  auto client = connectClient(device);
  auto waiting = connect();
  auto auxiliary = connectAuxiliary(pairedDevice("iPad"));
  ASSERT_EQ(clientChanges, (std::vector<std::optional<std::string>>{device.name}));
  // With a delay of 0, a lock armed by the client's departure would run within the second advanced
  // below, so an empty action list means that none was armed.
  onQueue([&] {
    server->setDisconnectAction(DisconnectAction::lock);
    server->setDisconnectDelay(0);
  });
  input->calls.clear();
  const auto generation = server->generation();

  ASSERT_EQ(server->start("MAC-ID", "Ofis", 0), std::nullopt);
  EXPECT_EQ(server->generation(), generation + 1);
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(disconnectActions.empty()) << "the closed events that follow the restart arm nothing";

  EXPECT_EQ(client->cancels, 1);
  EXPECT_EQ(waiting->cancels, 1);
  EXPECT_EQ(auxiliary->cancels, 1);
  // Told once, although the client's closed event came afterwards.
  EXPECT_EQ(clientChanges, (std::vector<std::optional<std::string>>{device.name, std::nullopt}));
  EXPECT_GE(releaseAlls(), 1u);
  EXPECT_EQ(privacy->deactivations, 1);

  server->stop();
  run();
  // The restart raised the generation by one and this stop by one more, hence plus 2. The list of
  // client changes stays at two entries because no client was left to announce as gone.
  EXPECT_EQ(server->generation(), generation + 2);
  EXPECT_EQ(clientChanges.size(), 2u);
  EXPECT_EQ(client->cancels, 1) << "a connection already gone is not cut again";
}

TEST_F(HostServerTest, StopWithoutStartIsHarmless) {
  server->stop();
  server->stop();
  run();
  // Each stop raises the generation, even when nothing was started, so two stops lead from 0 to 2.
  EXPECT_EQ(server->generation(), 2);
  EXPECT_TRUE(clientChanges.empty());
}

TEST_F(HostServerTest, StartAndStopRefuseTheServerQueue) {
  // Posting makes both calls run on the server queue itself, where they must throw instead of
  // going ahead.
  queue->post([&] {
    EXPECT_THROW(server->stop(), std::logic_error);
    EXPECT_THROW((void)server->start("id", "Mac", 0), std::logic_error);
  });
  run();
}

TEST_F(HostServerTest, ServerWithoutCurtainNeverTouchesOne) {
  auto s = services();
  // A null curtain is a valid service: start and stop have to get through without one.
  s.privacy = nullptr;
  privacy = std::make_shared<fakes::FakePrivacyShield>();
  makeServer(std::move(s));
  ASSERT_EQ(server->start("id", "Mac", 0), std::nullopt);
  server->stop();
  run();
  EXPECT_EQ(privacy->deactivations, 0);
  EXPECT_FALSE(privacy->onLocalActivity);
}

TEST_F(HostServerTest, AMessageThatCannotBeEncodedGoesOutAsAnEmptyControlFrame) {
  HostServer::Target target;
  // The width is copied into the welcome, and NaN has no encoding there, so the welcome is the
  // message that fails.
  target.bounds = {0, 0, std::numeric_limits<double>::quiet_NaN(), 1080};
  server->setTarget(target);
  auto client = connectClient(pairedDevice());
  const auto messages = client->messages();
  // challenge, then the welcome that holds NaN
  ASSERT_GE(messages.size(), 2u);
  // The failed message still takes its place in the stream: frame 0 is the challenge, and frame 1
  // is five bytes that decode to no message.
  EXPECT_EQ(velorine::testing::hex(client->frames[1]), "0000000101");
  EXPECT_FALSE(messages[1]);
}

TEST_F(HostServerTest, WelcomeCarriesTheTargetSizeAndTheSwitch) {
  HostServer::Target target;
  // The target lies at x 1920 and measures 2560 by 1440. The welcome carries only the size, not
  // the position.
  target.bounds = {1920, 0, 2560, 1440};
  server->setTarget(target);
  server->setInputAllowed(false);
  auto client = connectClient(pairedDevice());
  // The greeting, and the stream's start.
  EXPECT_EQ(client->sent<protocol::server::Welcome>(),
            (std::vector<protocol::server::Welcome>(2, {8, "Mac", 2560, 1440, false, std::nullopt})));
}

TEST_F(HostServerTest, KeyboardLayoutGoesOutOnlyWhenItChangesAndOnlyToAnIdentifiedClient) {
  protocol::HostKeyboardLayout layout;
  layout.name = "Türkçe Q";
  layout.iso = true;

  server->updateKeyboardLayout(layout);
  run();
  EXPECT_TRUE(hostInfoRequests.empty()) << "no client: stored only";

  auto client = connectClient(pairedDevice());
  ASSERT_EQ(hostInfoRequests.size(), 1u);
  EXPECT_EQ(hostInfoRequests[0], layout) << "the new client gets the stored layout";

  // An equal layout is compared with the stored one and dropped, so the request count stays at 1.
  server->updateKeyboardLayout(layout);
  run();
  EXPECT_EQ(hostInfoRequests.size(), 1u);

  layout.iso = false;
  // Both changes are queued before the drain and neither is merged away: 1 greeting plus 2 changes
  // makes 3. Losing the layout counts as a change too and goes out as an info without a keyboard.
  server->updateKeyboardLayout(layout);
  server->updateKeyboardLayout(std::nullopt);
  run();
  EXPECT_EQ(hostInfoRequests.size(), 3u);
  const auto infos = client->sent<protocol::server::HostInfo>();
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[1].keyboard, layout);
  EXPECT_FALSE(infos[2].keyboard);
}

TEST_F(HostServerTest, UnsolicitedQuickRepliesReachOnlyAnIdentifiedClientEachUnderANewId) {
  protocol::QuickReply reply;
  reply.statusCode = "workspace.restore_pending";
  reply.remainingWindowCount = 2;
  auto pending = connect();
  // Nobody has identified yet, so this reply is dropped and not kept for later: the client that
  // connects next receives exactly the two sent after it.
  server->sendQuickReply(reply);
  run();
  EXPECT_EQ((count<protocol::server::Quick>(pending)), 0u);

  auto client = connectClient(pairedDevice());
  server->sendQuickReply(reply);
  server->sendQuickReply(reply);
  run();
  const auto sent = client->sent<protocol::server::Quick>();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].reply, reply);
  EXPECT_NE(sent[0].id, sent[1].id);
}

}  // namespace
}  // namespace velorine::server::testing
