// The watchdog and the disconnect action on virtual time.

#include <cmath>
#include <limits>

#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

using namespace std::chrono_literals;

// Compared word for word with the server's log. It is expected for a client cut for silence and
// equally for one cut for its unread backlog.
constexpr auto kSilentLine = "Telefon yanıt vermiyor; tuşlar bırakıldı.";

class WatchdogTest : public HostServerTest {
 public:
  void share() {
    EXPECT_EQ(server->start("MAC-X", "Ofis", 51700), std::nullopt);
    run();
  }
  // Both settings change within one task on the server's queue, so no watchdog tick can fall
  // between them and see the new action with the old delay.
  void setAction(DisconnectAction action, double delay) {
    onQueue([&] {
      server->setDisconnectAction(action);
      server->setDisconnectDelay(delay);
    });
  }
};

// The limit is strict and is looked at only on the ticks, two seconds apart. At 8 s the silence
// equals the limit and the client stays; the tick at 10 s is the first to find more than 8 s.
TEST_F(WatchdogTest, ClientSilentForExactlyEightSecondsStaysAndTheNextTickCutsIt) {
  share();
  auto client = connectClient(pairedDevice());
  input->calls.clear();
  advance(8s);  // ticks at 2, 4, 6 and 8 s: silent for exactly 8.0 s at the last one
  EXPECT_EQ(client->cancels, 0);
  EXPECT_TRUE(logLines.empty());

  advance(2s);
  EXPECT_EQ(client->cancels, 1);
  EXPECT_EQ(logLines, std::vector<std::string>{kSilentLine});
  EXPECT_GE(releaseAlls(), 1u) << "held keys are released as the client goes";
}

// Each connection's silence is counted by itself: the client's pings do nothing for the auxiliary
// of the same phone. The auxiliary's limit is strict too, so 30 s of silence at the 30 s tick
// passes and the tick at 32 s cuts it.
TEST_F(WatchdogTest, AnyMessageKeepsTheClientAndASilentAuxiliaryGoesAfterThirtySeconds) {
  share();
  const auto phone = pairedDevice();
  auto client = connectClient(phone);
  auto auxiliary = connectAuxiliary(phone);
  // A file on its way in on each connection.
  const protocol::TransferMessage offer = protocol::TransferOffer{base::Uuid::random(), "a.txt", 3};
  // The auxiliary's offer goes first so that engines[0] is its transfer and engines[1] the
  // client's. The checks at the end depend on this order.
  auxiliary->receive(protocol::client::Transfer{offer});
  client->receive(protocol::client::Transfer{offer});
  run();
  ASSERT_EQ(transfers.engines.size(), 2u);
  for (int second = 1; second <= 31; ++second) {
    advance(1s);
    client->receive(protocol::client::Ping{double(second)});
    run();
    // Silent for 30 s at the tick of 30 s: not yet.
    if (second == 30) EXPECT_EQ(auxiliary->cancels, 0);
  }
  advance(1s);  // the tick of 32 s
  EXPECT_EQ(auxiliary->cancels, 1);
  EXPECT_TRUE(transfers.engines[0]->isClosed()) << "its receiving transfer goes with it";
  EXPECT_TRUE(auxiliary->sent<protocol::server::Error>().empty());
  EXPECT_EQ(client->cancels, 0);
  EXPECT_FALSE(transfers.engines[1]->isClosed());
  EXPECT_TRUE(logLines.empty()) << "an auxiliary connection goes without a log line";
}

// A phone that keeps talking but no longer reads: what it leaves unread grows, and past the bound it is cut
// like a silent one.
TEST_F(WatchdogTest, APhoneThatStopsReadingIsCutAtTheNextTick) {
  struct Case {
    const char* name;
    bool auxiliary;
    std::size_t unwritten;
    bool cut;
  };
  // Each kind of connection is tried exactly at the bound and one byte past it, which pins the
  // comparison as strict: a backlog equal to kMaxSendBacklog is still allowed.
  for (const auto& c : {Case{"client at the bound", false, HostServer::kMaxSendBacklog, false},
                        Case{"client past the bound", false, HostServer::kMaxSendBacklog + 1, true},
                        Case{"auxiliary at the bound", true, HostServer::kMaxSendBacklog, false},
                        Case{"auxiliary past the bound", true, HostServer::kMaxSendBacklog + 1, true}}) {
    SCOPED_TRACE(c.name);
    // SetUp and TearDown are called by hand around each row, on top of the calls gtest makes
    // around the whole test, so both have to bear running several times on one object.
    SetUp();
    share();
    const auto phone = pairedDevice();
    auto client = connectClient(phone);
    auto auxiliary = connectAuxiliary(phone);
    auto& stalled = c.auxiliary ? auxiliary : client;
    auto& other = c.auxiliary ? client : auxiliary;
    logLines.clear();

    stalled->unwritten = c.unwritten;
    advance(1s);
    // Both connections speak at 1 s, so at the 2 s tick neither has been silent for more than a
    // second. Any cut can then come only from the unwritten backlog.
    client->receive(protocol::client::Ping{1.0});
    auxiliary->receive(protocol::client::Ping{1.0});
    advance(1s);  // the tick of 2 s: both heard from a second ago
    EXPECT_EQ(stalled->cancels, c.cut ? 1 : 0);
    EXPECT_EQ(other->cancels, 0);
    const auto expectedLog = c.cut && !c.auxiliary ? std::vector<std::string>{kSilentLine} : std::vector<std::string>{};
    EXPECT_EQ(logLines, expectedLog);
    TearDown();
  }
}

TEST_F(WatchdogTest, StopEndsTheWatchdog) {
  share();
  server->stop();
  run();
  // The client is handed to the server after the stop and then says nothing for 60 s, far beyond
  // the 8 s limit. It survives because no tick runs any more.
  auto client = connectClient(pairedDevice());
  advance(60s);
  EXPECT_EQ(client->cancels, 0);
}

// The disconnect action: armed when the identified client leaves, fired at since + delay.
TEST_F(WatchdogTest, DisconnectTable) {
  struct Case {
    const char* name;
    DisconnectAction action;
    double delay;
    bool sharing;
    // What happens at `at` seconds after the client left (nothing when empty).
    std::function<void(WatchdogTest&, const DeviceRegistry::Device&)> meanwhile;
    double at;
    std::vector<DisconnectAction> fired;
    double firedAt;  // seconds after the client left
  };
  // The delay counts from the moment the client left, not from the change: 60 turned into 90 at 20
  // s fires at 90 s, not 110 s, and 60 turned into 10 fires at once, as 10 s have already passed.
  // The action is the one set when the time comes, and a negative or NaN delay counts as none.
  const Case cases[] = {
      {"lock after 60 s", DisconnectAction::lock, 60, true, nullptr, 0, {DisconnectAction::lock}, 60},
      {"none arms nothing", DisconnectAction::none, 60, true, nullptr, 0, {}, 0},
      {"not while sharing is off", DisconnectAction::lock, 60, false, nullptr, 0, {}, 0},
      {"negative delay fires at once", DisconnectAction::lock, -5, true, nullptr, 0, {DisconnectAction::lock}, 0},
      {"NaN delay fires at once", DisconnectAction::sleepDisplay, std::nan(""), true, nullptr, 0,
       {DisconnectAction::sleepDisplay}, 0},
      {"delay 60 changed to 10 at 20 s fires at once", DisconnectAction::lock, 60, true,
       [](WatchdogTest& t, const auto&) { t.onQueue([&] { t.server->setDisconnectDelay(10); }); }, 20,
       {DisconnectAction::lock}, 20},
      {"delay 60 changed to 90 at 20 s", DisconnectAction::lock, 60, true,
       [](WatchdogTest& t, const auto&) { t.onQueue([&] { t.server->setDisconnectDelay(90); }); }, 20,
       {DisconnectAction::lock}, 90},
      {"lock switched to sleepDisplay", DisconnectAction::lock, 60, true,
       [](WatchdogTest& t, const auto&) {
         t.onQueue([&] { t.server->setDisconnectAction(DisconnectAction::sleepDisplay); });
       },
       30, {DisconnectAction::sleepDisplay}, 60},
      {"set to none", DisconnectAction::lock, 60, true,
       [](WatchdogTest& t, const auto&) { t.onQueue([&] { t.server->setDisconnectAction(DisconnectAction::none); }); },
       30, {}, 0},
      {"a phone says hello", DisconnectAction::lock, 60, true,
       [](WatchdogTest& t, const auto&) {
         // A different phone is used on purpose: any identified client coming back calls the
         // action off, not just the one that left.
         auto again = t.connectClient(t.pairedDevice("iPad"));
         again->receive(protocol::client::Ping{1});  // stays in touch past the delay
         t.run();
       },
       5, {}, 0},
      {"the phone is removed", DisconnectAction::lock, 60, true,
       [](WatchdogTest& t, const auto& phone) {
         t.registry->remove(phone.id);
         t.run();
       },
       30, {}, 0},
      {"sharing stops", DisconnectAction::lock, 60, true, [](WatchdogTest& t, const auto&) { t.server->stop(); }, 30,
       {}, 0},
      {"sharing restarts", DisconnectAction::lock, 60, true,
       [](WatchdogTest& t, const auto&) { EXPECT_EQ(t.server->start("MAC-X", "Ofis", 51700), std::nullopt); }, 30, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Emptied for each row, so that an action fired by the row before is not counted in this one.
    disconnectActions.clear();
    if (c.sharing) share();
    setAction(c.action, c.delay);
    const auto phone = pairedDevice();
    auto client = connectClient(phone);
    client->end();
    run();
    if (c.meanwhile) {
      advance(std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(c.at)));
      c.meanwhile(*this, phone);
    }
    if (!c.fired.empty()) {
      // Stops half a second short of the expected moment, counted from where the clock stands now.
      // With firedAt 90 and a change at 20 s this is 69.5, so the clock reaches 89.5 s, and the
      // one second that follows carries it past 90. For an action due at once the result is -0.5
      // and there is no earlier moment to check.
      const auto before = c.firedAt - (c.meanwhile ? c.at : 0) - 0.5;
      if (before > 0) {
        advance(std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(before)));
        EXPECT_TRUE(disconnectActions.empty()) << "not before its time";
      }
      advance(1s);
    } else {
      // Past the 60 s at which it would have fired, and before a phone that came back and fell silent
      // could have armed an action of its own.
      advance(std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(62 - c.at)));
    }
    // The whole list is compared, so an action that fired twice fails the row just as a missing
    // one does.
    EXPECT_EQ(disconnectActions, c.fired);
  }
}

// Removing the phone cuts its client, but that does not count as the client leaving. The 60 s wait
// is well past the 10 s delay, so an armed action would have shown.
TEST_F(WatchdogTest, AClientCutBecauseItsPhoneWasRemovedArmsNothing) {
  share();
  setAction(DisconnectAction::lock, 10);
  const auto phone = pairedDevice();
  auto client = connectClient(phone);
  registry->remove(phone.id);
  advance(60s);
  EXPECT_EQ(client->cancels, 1);
  EXPECT_TRUE(disconnectActions.empty());
}

// An infinite number of seconds has no value in an integer clock duration, so the delay must be
// bounded before it is converted. The two advances place that bound: nothing has fired after 23
// hours, and the lock has fired by 24 hours and one second.
TEST_F(WatchdogTest, EndlessDelayIsClampedAndNeverOverflows) {
  share();
  setAction(DisconnectAction::lock, std::numeric_limits<double>::infinity());
  auto client = connectClient(pairedDevice());
  client->end();
  advance(std::chrono::hours(23));
  EXPECT_TRUE(disconnectActions.empty());
  advance(std::chrono::hours(1) + 1s);
  EXPECT_EQ(disconnectActions, std::vector<DisconnectAction>{DisconnectAction::lock});
}

}  // namespace
}  // namespace velorine::server::testing
