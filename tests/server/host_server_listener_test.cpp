// The listener on scripted listeners: what it is made with and announced as, its retries while the port is
// in use, and the server's reaction to registry changes.

#include <functional>
#include <system_error>

#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

using namespace std::chrono_literals;

// The one kind of failure the server waits out by trying again.
protocol::NetworkError inUse() {
  return {std::make_error_code(std::errc::address_in_use), "cannot listen on port 51700"};
}
// Stands for every other failure, which is reported at once without a retry.
protocol::NetworkError broken() {
  return {std::make_error_code(std::errc::bad_file_descriptor), "accepting connections failed"};
}
// The same text is expected twice for one failure: as the log line and as the listener state
// handed to the window.
std::string stoppedLine(const protocol::NetworkError& error) {
  return "Listener stopped: " + error.description() + ". Make sure port 51700 is available.";
}

// Adds sharing to the base fixture, whose server is made but not started. Tests that need a
// listener call share() first; registry changes before that make none.
class ListenerTest : public HostServerTest {
 public:
  void share() {
    // Start answers before the listener is ready, so success here only means that a listener could
    // be made. The drain lets the work it queued finish.
    EXPECT_EQ(server->start("MAC-X", "Ofis", 51700), std::nullopt);
    run();
  }
};

TEST_F(ListenerTest, ListensWithTheRegistryKeysAndAnnouncesTheService) {
  share();
  ASSERT_EQ(listeners.made.size(), 1u);
  EXPECT_EQ(listeners.newest()->credentials, registry->credentials());
  EXPECT_TRUE(listeners.newest()->started);
  // The announcement is checked before the listener is ready: it goes out with the start and does
  // not wait for readiness.
  ASSERT_FALSE(advertising->calls.empty());
  EXPECT_EQ(advertising->calls.back(),
            (ServiceDescription{"Ofis", "_velorine._tcp", 51700, {{"id", "MAC-X"}, {"v", "8"}}}));
  EXPECT_TRUE(listenerStates.empty()) << "not ready yet";

  listeners.newest()->becomeReady();
  run();
  // An empty state means listening without an error; a text in its place is the reason it stopped.
  EXPECT_EQ(listenerStates, (std::vector<std::optional<std::string>>{std::nullopt}));

  server->stop();
  run();
  EXPECT_TRUE(listeners.newest()->cancelled);
  EXPECT_EQ(advertising->calls.back(), std::nullopt) << "the announcement goes with the listener";
}

TEST_F(ListenerTest, StartThatCannotListenAnswersWhyAndLeavesSharingOff) {
  // Each queued refusal is used up by one attempt to make a listener. A refused attempt raises the
  // call count but adds nothing to the list of listeners made.
  listeners.refusals.push_back(inUse());
  EXPECT_EQ(server->start("MAC-X", "Ofis", 51700), inUse());
  pairedDevice();  // a registry change while nothing listens makes no listener
  run();
  // Still the one call from start: the pairing did not even try, because a failed start leaves
  // sharing off.
  EXPECT_EQ(listeners.calls, 1);
  EXPECT_TRUE(listenerStates.empty());
}

// `inUseFailures` failures of the address in use, each of the newest listener, then (when asked) one other
// failure. `creationFailures` of the retries fail when the listener is made instead.
TEST_F(ListenerTest, RetryTable) {
  struct Case {
    const char* name;
    int inUseFailures;
    int creationFailures;
    bool thenOtherError;
    std::size_t listenersMade;
    bool reported;
  };
  // The first listener is attempt 0 and up to 20 retries follow. Twenty failures use attempts 0 to
  // 19 and leave a 21st listener running, so nothing is reported. When that one fails too, no 22nd
  // is made and the error is reported. In the fourth row the first listener fails by itself and
  // all 20 retries are refused while being made, which ends at the same limit with only 1 listener
  // in the list.
  const Case cases[] = {
      {"one in use", 1, 0, false, 2, false},
      {"attempts 0-19 in use", 20, 0, false, 21, false},
      {"attempt 20 in use too", 21, 0, false, 21, true},
      {"retries made busy while being made count as attempts", 1, 20, false, 1, true},
      {"another error at once", 0, 0, true, 1, true},
      {"another error after a retry", 1, 0, true, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The records belong to the fixture and outlive the server, so they are emptied before each
    // case gets a new one.
    listeners.made.clear();
    logLines.clear();
    listenerStates.clear();
    makeServer(services());
    share();
    // Queued only after sharing has begun, so the first listener is made normally and the refusals
    // hit the retries.
    for (int i = 0; i < c.creationFailures; ++i) listeners.refusals.push_back(inUse());
    for (int i = 0; i < c.inUseFailures; ++i) {
      // Retries made busy fail when they are made; the listener made last fails on its own.
      if (listeners.newest()) listeners.newest()->fail(inUse());
      run();
      advance(HostServer::kListenerRetryDelay);
      // Refused retries leave no listener to fail by hand; each schedules the next by itself, so
      // time moves on by one delay for each of them.
      if (c.creationFailures > 0) advance(HostServer::kListenerRetryDelay * c.creationFailures);
    }
    if (c.thenOtherError) {
      listeners.newest()->fail(broken());
      run();
    }
    // Time for a surplus retry to show up, which would make the count of listeners too high.
    advance(1s);
    EXPECT_EQ(listeners.made.size(), c.listenersMade);
    const auto text = stoppedLine(c.thenOtherError ? broken() : inUse());
    if (c.reported) {
      EXPECT_EQ(logLines, std::vector<std::string>{text});
      EXPECT_EQ(listenerStates, (std::vector<std::optional<std::string>>{text}));
    } else {
      EXPECT_TRUE(logLines.empty());
      EXPECT_TRUE(listenerStates.empty());
    }
  }
}

// A retry that is already scheduled must find out when it fires that it is no longer wanted. The
// listener count tells: 1 after the stop, 2 after sharing again, 3 after the pairing replaced the
// failed one, and still 3 once the old retry has come due.
TEST_F(ListenerTest, RetryThatFiresAfterStopOrAReplacementDoesNothing) {
  share();
  listeners.newest()->fail(inUse());
  run();
  server->stop();
  advance(1s);
  EXPECT_EQ(listeners.made.size(), 1u);

  share();
  listeners.newest()->fail(inUse());
  run();
  pairedDevice();  // a new listener replaces the failed one before the retry is due
  ASSERT_EQ(listeners.made.size(), 3u);
  advance(1s);
  EXPECT_EQ(listeners.made.size(), 3u);
  EXPECT_TRUE(logLines.empty());
}

// Pairing changes the keys a listener is made with, so the server replaces it. Late events from
// the old one must not pass for the new one's state: its failure would otherwise report a working
// listener as stopped.
TEST_F(ListenerTest, StatesOfAReplacedListenerAreIgnored) {
  share();
  const auto old = listeners.newest();
  pairedDevice();
  ASSERT_EQ(listeners.made.size(), 2u);
  EXPECT_TRUE(old->cancelled);
  EXPECT_EQ(listeners.newest()->credentials, registry->credentials());
  old->becomeReady();
  old->fail(broken());
  run();
  EXPECT_TRUE(listenerStates.empty());
  EXPECT_TRUE(logLines.empty());
}

TEST_F(ListenerTest, ListenerThatCannotBeRemadeAfterARegistryChangeIsReported) {
  share();
  listeners.newest()->becomeReady();
  run();
  // Queued after the start succeeded, so it hits the replacement made for the pairing below.
  listeners.refusals.push_back(broken());
  pairedDevice();
  const auto text = "Could not restart listener: " + broken().description();
  EXPECT_EQ(logLines, std::vector<std::string>{text});
  EXPECT_EQ(listenerStates, (std::vector<std::optional<std::string>>{std::nullopt, text}))
      << "the window must not go on saying it listens";
  // Sharing is still on: the next change tries again.
  pairedDevice("iPad");
  // The first listener and the one for the iPad; the refused one between them was never made.
  EXPECT_EQ(listeners.made.size(), 2u);
}

TEST_F(ListenerTest, AdvertiserEventsReachTheLog) {
  share();
  ASSERT_TRUE(advertising->handler);
  // The events are handed over on the server queue. Three go in and two lines come out, since a
  // registration under the wanted name is not worth a line.
  onQueue([&] {
    advertising->handler({AdvertiserEvent::Kind::registered, "Ofis", {}, {}});
    advertising->handler({AdvertiserEvent::Kind::renamed, "Ofis #2", "Ofis", {}});
    advertising->handler({AdvertiserEvent::Kind::unavailable, {}, {}, "no daemon"});
  });
  EXPECT_EQ(logLines, (std::vector<std::string>{
                          "The name Ofis is taken on the network; announced as Ofis #2.",
                          "No mDNS daemon is running; phones can find this computer once one starts.",
                      }));
  EXPECT_EQ(advertising->made, 1) << "one advertiser for the server's life";
}

// What a registry change does to the connections, while sharing and while not.
TEST_F(ListenerTest, RegistryChangeMatrix) {
  struct Case {
    const char* name;
    bool sharing;
    bool removeClientsPhone;
    bool removeOtherPhone;
  };
  // While sharing, a removal replaces the listener and cuts the removed phone's connections,
  // leaving the other phone's alone. While sharing is off, the same removal does neither.
  const Case cases[] = {
      {"client's phone removed", true, true, false},
      {"another phone removed", true, false, true},
      {"client's phone removed while sharing is off", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.sharing) share();
    const auto phone = pairedDevice("iPhone");
    const auto other = pairedDevice("iPad");
    auto client = connectClient(phone);
    auto ownAux1 = connectAuxiliary(phone);
    auto ownAux2 = connectAuxiliary(phone);
    auto otherAux = connectAuxiliary(other);
    // Holding the writes keeps the error message unsent, which makes the time between telling the
    // client and cutting it visible.
    client->holdWrites = true;
    // Read after both pairings, because each of them replaces the listener while sharing; only the
    // removal below may add one more.
    const auto made = listeners.made.size();

    if (c.removeClientsPhone) registry->remove(phone.id);
    if (c.removeOtherPhone) registry->remove(other.id);
    run();
    if (c.sharing) {
      // The phone goes on talking: whatever it says, it is told once.
      client->receive(protocol::client::Ping{1});
      run();
    }

    const bool clientCut = c.sharing && c.removeClientsPhone;
    EXPECT_EQ(listeners.made.size(), made + (c.sharing ? 1 : 0));
    EXPECT_EQ(errors(client), clientCut ? std::vector<std::string>{"Bu iPhone'un eşleştirmesi Mac'te kaldırıldı."}
                                        : std::vector<std::string>{});
    EXPECT_EQ(client->cancels, 0) << "not before the error was written";
    // The write finishing is what lets the server cut the client. Cutting earlier could lose the
    // message that tells the phone why.
    client->releaseWrites();
    run();
    EXPECT_EQ(client->cancels, clientCut ? 1 : 0);
    EXPECT_EQ(ownAux1->cancels, clientCut ? 1 : 0);
    EXPECT_EQ(ownAux2->cancels, clientCut ? 1 : 0);
    EXPECT_TRUE(ownAux1->sent<protocol::server::Error>().empty()) << "auxiliary connections are cut silently";
    EXPECT_EQ(otherAux->cancels, c.sharing && c.removeOtherPhone ? 1 : 0);
    EXPECT_TRUE(otherAux->sent<protocol::server::Error>().empty());
  }
}

// A client that was told its phone is gone stays until that message is written; what happens meanwhile
// tells it nothing more.
TEST_F(ListenerTest, ClientOfARemovedPhoneIsToldOnceWhateverFollows) {
  struct Case {
    const char* name;
    std::function<void(ListenerTest&, const DeviceRegistry::Device&, const Connection&)> steps;
  };
  // Both rows give the server a second occasion to refuse the same client: a further registry
  // change while the first message is unwritten, or a message from the phone just ahead of the
  // removal. Either way one error and one cut must come out.
  const Case cases[] = {
      {"another registry change before the message is written",
       [](ListenerTest& t, const auto& phone, const auto&) {
         t.registry->remove(phone.id);
         t.run();
         t.pairedDevice("iPad");
       }},
      {"the phone speaks between the removal and the reaction to it",
       [](ListenerTest& t, const auto& phone, const auto& client) {
         client->receive(protocol::client::Ping{1});
         t.registry->remove(phone.id);
         t.run();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    share();
    const auto phone = pairedDevice();
    auto client = connectClient(phone);
    client->holdWrites = true;
    c.steps(*this, phone, client);
    run();
    EXPECT_EQ(errors(client), std::vector<std::string>{"Bu iPhone'un eşleştirmesi Mac'te kaldırıldı."});
    client->releaseWrites();
    advance(1s);  // past a refusal's delay, well before the limit for a peer that reads nothing
    EXPECT_EQ(client->cancels, 1);
  }
}

TEST_F(ListenerTest, PendingConnectionsAreBoundedAndTheNewestGetsIn) {
  share();
  std::vector<Connection> silent;
  // Three more than the bound arrive, so the three oldest, 0 to 2, are cut and the rest stay.
  for (std::size_t i = 0; i < HostServer::kMaxPendingConnections + 3; ++i) silent.push_back(connect());
  for (std::size_t i = 0; i < silent.size(); ++i) {
    EXPECT_EQ(silent[i]->cancels, i < 3 ? 1 : 0) << i;
    EXPECT_EQ(silent[i]->receiveLimit, HostServer::kPendingReceiveLimit);
  }
  // A phone among them says hello and is the client, its bound lifted.
  auto phone = connectClient(pairedDevice());
  EXPECT_EQ(phone->sent<protocol::server::Welcome>().size(), 1u);
  // The receive limit applies only while a connection is pending; an identified client has none.
  EXPECT_EQ(phone->receiveLimit, std::nullopt);
  EXPECT_EQ(silent[3]->cancels, 1) << "the oldest made room";
}

}  // namespace
}  // namespace velorine::server::testing
