/*
 * Drives a HostModel through its public calls and checks what shows at its edges: stored settings,
 * log lines, notices, the server's state, messages to a phone, the clipboard and the display
 * target. The usual pattern is create(), run() to settle the start, clearing or counting what the
 * start left behind, one action inside onMain, and run() again where the effect crosses a queue.
 * Where a new value is checked with no run() before it, the effect has to be there when the call
 * returns. The log line's format and the disconnect action are tested without a model.
 */
#include "app/host_model.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/host_model_fixture.h"
#include "app/network_info.h"
#include "app/secret_clipboard.h"
#include "base/manual_executor.h"
#include "base/serial_queue.h"
#include "control/session_checks.h"
#include "fakes/fake_cursor_provider.h"
#include "fakes/fake_display_sleep_inhibitor.h"
#include "fakes/fake_input_sink.h"
#include "fakes/fake_network_system.h"
#include "fakes/fake_privacy_shield.h"
#include "fakes/fake_quick_executor.h"
#include "fakes/fake_settings_store.h"
#include "protocol/auth.h"
#include "protocol/localization.h"
#include "server/scripted_keychain_store.h"
#include "server/tls_server_listener.h"

namespace velorine::app {
namespace {

using namespace std::chrono_literals;
using Field = HostModel::Field;
using server::DisconnectAction;
using testing::display;
using testing::FakeDisplayInventory;
using testing::FakeSessionControl;

// Adds nothing to the fixture but a suite name in this namespace; HostDisplayListTest builds on
// it.
class HostModelTest : public testing::HostModelFixture {};

// A keyring that came back after a write failed gets what is owed when the program quits, not at a retry
// that would come after the quit gave up: the code a refused pairing used up must not be the current one
// at the next start.
TEST_F(HostModelTest, QuittingWritesWhatTheKeychainStillOwes) {
  auto store = std::make_shared<server::testing::ScriptedKeychainStore>();
  // Registry writes go through an executor of their own, which run() does not drain, so the test
  // picks the moment at which a write is tried.
  auto writer = std::make_shared<base::ManualExecutor>();
  onMain([&] {
    auto s = services();
    s.keychain = store;
    s.registryOptions.writer = writer;
    model = HostModel::create(std::move(s));
  });
  // Lets the writes of the start succeed, so that the error set below strikes the write of the new
  // code.
  writer->runUntilIdle();
  run();
  store->writeError = server::KeychainError{server::KeychainError::Kind::unavailable, "gone"};
  onMain([&] { model->registry().regeneratePairingCode(); });
  writer->runUntilIdle();
  ASSERT_TRUE(model->registry().saveProblem());
  const auto owed = model->registry().pairingCode();

  store->writeError.reset();  // back, with the next retry 2 s away
  onMain([&] { model->applicationWillTerminate(); });
  run();
  // Draining lets no time pass, so the write found below cannot be the retry due 2 s later; it has
  // to come from the quit.
  writer->runUntilIdle();
  EXPECT_NE(store->text(server::kPairedDevicesAccount).value_or("").find(owed.id), std::string::npos);
  EXPECT_EQ(model->registry().saveProblem(), std::nullopt);
}

TEST_F(HostModelTest, FirstStartTakesTheDefaultsAndStoresOneMacID) {
  create();
  run();
  EXPECT_TRUE(model->inputAllowed());
  EXPECT_TRUE(model->workspaceAllowed());
  EXPECT_TRUE(model->keepAwake());
  EXPECT_EQ(model->disconnectAction(), DisconnectAction::none);
  EXPECT_EQ(model->disconnectDelay(), 60);
  EXPECT_FALSE(model->sharing());
  EXPECT_EQ(model->pairing().name, "Studio");
  EXPECT_EQ(model->pairing().port, protocol::kDefaultPort);
  EXPECT_EQ(model->pairing().hosts, std::vector<std::string>{"192.168.1.20"});
  EXPECT_TRUE(model->qrImage().has_value());
  // Only the identifier is written at start: reading the settings has no effect.
  ASSERT_EQ(settings->writes.size(), 1u);
  EXPECT_EQ(settings->writes[0].first, kMacIDKey);
  const auto macID = model->macID();

  // The second model reads the same settings store and finds the identifier there, so the ID is
  // equal and the list of writes still holds one entry.
  onMain([&] { model.reset(); });
  create();
  EXPECT_EQ(model->macID(), macID);
  EXPECT_EQ(settings->writes.size(), 1u);
}

TEST_F(HostModelTest, EqualWorkspaceAssignmentStillStoresAndSendsOneReply) {
  create();
  run();
  const auto phone = pairPhone("Ayşe");
  auto connection = connectClient(phone);
  // Connecting may already have brought Quick messages, so the reply is counted from here.
  const auto before = connection->sent<protocol::server::Quick>().size();
  settings->writes.clear();

  // The setting is true by default, as the first-start test shows, so this assigns the value it
  // already has.
  onMain([&] { model->setWorkspaceAllowed(true); });
  run();

  ASSERT_EQ(settings->writes.size(), 1u);
  EXPECT_EQ(settings->writes[0], (std::pair<std::string, SettingValue>{"workspaceAllowed", true}));
  const auto quick = connection->sent<protocol::server::Quick>();
  ASSERT_EQ(quick.size(), before + 1);
  EXPECT_TRUE(quick.back().reply.workspace.has_value());
  EXPECT_FALSE(quick.back().reply.statusCode.has_value());
}

TEST_F(HostModelTest, SettingEffectsStoreEveryAssignment) {
  create();
  run();
  settings->writes.clear();
  onMain([&] {
    model->setInputAllowed(false);
    model->setDisconnectAction(DisconnectAction::lock);
    model->setDisconnectDelay(30);  // stored as given; it reads back as 60 at the next start
  });
  // The comparison covers order and types too: one entry for each assignment, with the action
  // stored as text and the delay as a 64-bit integer.
  const std::vector<std::pair<std::string, SettingValue>> expected = {
      {"inputAllowed", false}, {"disconnectAction", std::string("lock")}, {"disconnectDelay", std::int64_t{30}}};
  EXPECT_EQ(settings->writes, expected);
  // Read with no run() in between: the server has the new value when the assignment returns.
  EXPECT_FALSE(model->server().inputAllowed());

  onMain([&] { model.reset(); });
  create();
  EXPECT_FALSE(model->inputAllowed());
  EXPECT_EQ(model->disconnectAction(), DisconnectAction::lock);
  EXPECT_EQ(model->disconnectDelay(), 60);
}

TEST_F(HostModelTest, RegistryChangeReachesTheServerFirstAndTheModelLaterOnMain) {
  create();
  run();
  const auto linkBefore = model->pairing().link();

  model->registry().regeneratePairingCode();  // from another thread, as the server's pairing does

  // The server's part is queued on its queue; the model has not moved yet.
  EXPECT_GT(queue->pending(), 0u);
  EXPECT_EQ(model->pairing().link(), linkBefore);
  // Main alone is drained, so the model takes the new code without waiting for the server's queued
  // part.
  EXPECT_EQ(main->runUntilIdle() > 0, true);
  EXPECT_NE(model->pairing().link(), linkBefore);
  EXPECT_EQ(model->pairing().pairingID, model->registry().pairingCode().id);
}

TEST_F(HostModelTest, KeepAwakeFollowsSharingAndTheSetting) {
  create();
  run();
  // The setting is on by default, so this repeats its value; without sharing, even a fresh
  // assignment must not start an inhibition.
  onMain([&] { model->setKeepAwake(true); });
  EXPECT_TRUE(inhibitor->inhibitReasons.empty()) << "not sharing: nothing to keep awake";

  onMain([&] { model->startSharing(); });
  EXPECT_TRUE(model->sharing());
  EXPECT_FALSE(model->listening()) << "listening follows the listener's report";
  EXPECT_EQ(inhibitor->inhibitReasons.size(), 1u);

  // startSharing has inhibited once. Assigning true again adds nothing, the first false releases,
  // and the second false finds nothing left to release, which gives one inhibition and one
  // release.
  onMain([&] {
    model->setKeepAwake(true);
    model->setKeepAwake(false);
    model->setKeepAwake(false);
  });
  EXPECT_EQ(inhibitor->inhibitReasons.size(), 1u);
  EXPECT_EQ(inhibitor->released.size(), 1u);

  // Turning the setting on while sharing inhibits a second time, and stopping releases that one
  // although the setting stays on, which brings both counts to 2.
  onMain([&] { model->setKeepAwake(true); });
  onMain([&] { model->stopSharing(); });
  EXPECT_EQ(inhibitor->inhibitReasons.size(), 2u);
  EXPECT_EQ(inhibitor->released.size(), 2u);
}

TEST_F(HostModelTest, SharingLifecycleLogsAndFollowsTheListener) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  create();
  run();
  onMain([&] { model->startSharing(); });
  ASSERT_FALSE(model->log().empty());
  // The wall clock is the fixture's fixed one and the zone was set to UTC above, so the time reads
  // 22:13:20 on whatever machine the test runs.
  EXPECT_EQ(model->log().back(), "22:13:20  " + protocol::interfaceText("Sharing started."));

  onMain([&] { model->stopSharing(); });
  EXPECT_FALSE(model->sharing());
  EXPECT_FALSE(model->listening());
  EXPECT_FALSE(model->clientName().has_value());
  EXPECT_EQ(model->log().back(), "22:13:20  " + protocol::interfaceText("Sharing stopped."));

  // Stopping while not sharing still runs and logs.
  const auto lines = model->log().size();
  onMain([&] { model->stopSharing(); });
  EXPECT_EQ(model->log().size(), lines + 1);
}

// The program quits with a phone's curtain up: the curtain is down (and so the room hears again) by the time
// the model lets go, without waiting for a main-thread turn that a quitting program may never take.
TEST_F(HostModelTest, QuittingWithTheCurtainUpLowersItAtOnce) {
  auto curtain = std::make_shared<fakes::FakePrivacyShield>();
  onMain([&] {
    auto s = services();
    // services() sets no shield, so the test adds one it can look at.
    s.server.privacy = curtain;
    model = HostModel::create(std::move(s));
  });
  run();
  onMain([&] { model->startSharing(); });
  run();
  auto phone = connectClient(pairPhone("Telefon"));
  // The phone's message raises the curtain and mutes the sound. Both are asserted before the quit,
  // since the checks after it would otherwise pass with a curtain that was never up.
  phone->receive(protocol::client::Privacy{true});
  run();
  ASSERT_TRUE(curtain->active);
  ASSERT_TRUE(curtain->audioMuted);

  onMain([&] { model->applicationWillTerminate(); });
  EXPECT_FALSE(curtain->active);
  EXPECT_FALSE(curtain->audioMuted);
}

TEST_F(HostModelTest, StartOnATakenPortLogsOneLineAndStaysOff) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  const protocol::NetworkError taken{std::make_error_code(std::errc::address_in_use), "Could not listen on port 51700"};
  // One refusal is queued, so the first start fails and the second one, made by hand, gets a
  // listener.
  listeners.refusals.push_back(taken);
  create();
  run();
  // With the setting off, the empty inhibit list below would prove nothing.
  ASSERT_TRUE(model->keepAwake());
  const auto lines = model->log().size();
  notices.clear();

  onMain([&] { model->startSharing(); });
  run();
  EXPECT_FALSE(model->sharing());
  EXPECT_FALSE(model->listening());
  EXPECT_TRUE(inhibitor->inhibitReasons.empty()) << "nothing kept awake for a start that failed";
  ASSERT_EQ(model->log().size(), lines + 1);
  EXPECT_EQ(model->log().back(),
            "22:13:20  " + protocol::interfaceText("Could not start sharing: %@", {taken.description()}));
  // No notice at all: `sharing` does not go on and back off, so an observer is not told of a start
  // that did not last.
  EXPECT_EQ(noticesOf(Field::sharing), 0u);
  // One call to the factory, even after run(): the model does not try again on its own.
  EXPECT_EQ(listeners.calls, 1);
  EXPECT_TRUE(listeners.made.empty());
  // The window says it where Start is, too.
  EXPECT_EQ(model->startProblem(), protocol::interfaceText("Could not start sharing: %@", {taken.description()}));
  EXPECT_EQ(noticesOf(Field::startProblem), 1u);

  // The user starts again by hand once the port is free.
  onMain([&] { model->startSharing(); });
  EXPECT_TRUE(model->sharing());
  EXPECT_EQ(inhibitor->inhibitReasons.size(), 1u);
  EXPECT_EQ(model->startProblem(), std::nullopt);
  // One notice came with the message, the second with its removal by the start that worked.
  EXPECT_EQ(noticesOf(Field::startProblem), 2u);
}

// The same with the program's own listener, on a port another socket of this test listens on.
TEST_F(HostModelTest, StartOnAPortAnotherProgramListensOnFails) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // Closes the descriptor on each way out of the test, including an ASSERT that returns early.
  struct Socket {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Socket() {
      if (fd >= 0) ::close(fd);
    }
  } socket;
  const int other = socket.fd;
  ASSERT_GE(other, 0);
  // The port stays zero, so bind lets the system pick a free one; getsockname then tells which,
  // and the model is given that port. A port fixed here could already be taken on the test
  // machine.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // run() drains the fixture's manual queues and not this one, so the checks below rely on
  // startSharing having the listener's answer before run() is over.
  auto serverQueue = std::make_shared<base::SerialQueue>("dev.velorine.server");
  auto s = services();
  s.server.queue = serverQueue;
  s.server.makeListener = server::tlsListenerFactory(serverQueue);  // TLS on every address, as the program listens
  s.port = ntohs(address.sin_port);
  onMain([&] { model = HostModel::create(std::move(s)); });
  run();
  const auto lines = model->log().size();

  onMain([&] { model->startSharing(); });
  run();
  // Formatting with an empty argument gives the fixed part of the message. What the listener adds
  // after it is left open, except that it must contain the system's own text for a port in use.
  const std::string prefix = "22:13:20  " + protocol::interfaceText("Could not start sharing: %@", {""});
  ASSERT_EQ(model->log().size(), lines + 1);
  EXPECT_TRUE(model->log().back().starts_with(prefix)) << model->log().back();
  EXPECT_NE(model->log().back().find(std::make_error_code(std::errc::address_in_use).message()), std::string::npos)
      << model->log().back();
  EXPECT_FALSE(model->sharing());
  EXPECT_FALSE(model->listening());
  EXPECT_TRUE(inhibitor->inhibitReasons.empty());

  // Lets the model go on the main queue and while the test's locals are still in scope, instead of
  // leaving it to the fixture's destruction.
  onMain([&] { model.reset(); });
}

TEST_F(HostModelTest, PhoneThatConnectsIsNamedAndLoggedAndItsLeavingIsNot) {
  create();
  run();
  const auto phone = pairPhone("Ayşe");
  auto connection = connectClient(phone);
  EXPECT_EQ(model->clientName(), "Ayşe");
  // ends_with leaves out the time in front, since this test does not set the time zone.
  EXPECT_TRUE(model->log().back().ends_with(protocol::interfaceText("%@ connected.", {"Ayşe"})));

  // The host information the phone gets comes from the network, not from the model's fields.
  const auto infos = connection->sent<protocol::server::HostInfo>();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back().hosts, std::vector<std::string>{"192.168.1.20"});
  EXPECT_EQ(infos.back().supportsGuardedText, true);
  EXPECT_EQ(infos.back().dictationReceipts, true);

  const auto lines = model->log().size();
  // The name goes with the connection, while the log must stay at the length taken just before: a
  // line about the leaving would make it one longer.
  connection->end();
  run();
  EXPECT_FALSE(model->clientName().has_value());
  EXPECT_EQ(model->log().size(), lines);
}

TEST_F(HostModelTest, LogKeepsTheLast50Lines) {
  create();
  run();
  const auto existing = model->log().size();
  onMain([&] {
    for (int i = 0; i < 51; ++i) model->appendLog("line " + std::to_string(i));
  });
  ASSERT_EQ(model->log().size(), HostModel::kMaxLogLines);
  EXPECT_EQ(existing, 0u);
  EXPECT_TRUE(model->log().front().ends_with("  line 1"));
  EXPECT_TRUE(model->log().back().ends_with("  line 50"));
}

TEST(HostLogLineTest, TimeInTheLocalZoneThenTwoSpaces) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(formatLogLine(std::chrono::system_clock::from_time_t(1'700'000'000), "Sharing started."),
            "22:13:20  Sharing started.");
  // 32,405 s after the epoch is 9 h 0 min 5 s, so this shows that hours, minutes and seconds keep
  // their leading zeros.
  EXPECT_EQ(formatLogLine(std::chrono::system_clock::from_time_t(3600 * 9 + 5), "x"), "09:00:05  x");
}

TEST_F(HostModelTest, PairingIsRebuiltOnlyWhenTheAddressListChanges) {
  networkSystem.entries = {fakes::FakeNetworkSystem::ipv4("eth0", "192.168.1.20"),
                           fakes::FakeNetworkSystem::ipv4("wlan0", "10.0.0.5")};
  create();
  run();
  notices.clear();
  // Moving the clock by the status interval is what makes the model look at the addresses again.
  // The list is the same as at the start, so the record must stay as it is.
  main->advance(HostModel::kStatusInterval);
  EXPECT_EQ(noticesOf(Field::pairing), 0u) << "same addresses, same order";

  // Each case starts from the addresses the one before it left, so the order of the rows matters:
  // the pair is reversed, then one goes, another joins, and at last the list is empty.
  const struct {
    const char* name;
    std::vector<std::string> addresses;
  } changes[] = {
      {"order", {"10.0.0.5", "192.168.1.20"}},
      {"one gone", {"10.0.0.5"}},
      {"one added", {"10.0.0.5", "172.16.0.2"}},
      {"none", {}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // An empty list, not an absent one: `entries` is an optional, and the loop below fills it
    // through the arrow operator, which needs a value there.
    networkSystem.entries = std::vector<control::InterfaceEntry>{};
    for (const auto& ip : change.addresses) {
      networkSystem.entries->push_back(fakes::FakeNetworkSystem::ipv4("eth0", ip));
    }
    notices.clear();
    main->advance(HostModel::kStatusInterval);
    // Exactly one notice for the record and one for its image, so an observer redraws once for
    // each change, also when the last address goes.
    EXPECT_EQ(noticesOf(Field::pairing), 1u);
    EXPECT_EQ(noticesOf(Field::qrImage), 1u);
    EXPECT_EQ(model->pairing().hosts, change.addresses);
  }
}

TEST_F(HostModelTest, RemovingAllPairingsEmptiesTheDevicesAndChangesTheCode) {
  create();
  run();
  pairPhone("Ayşe");
  pairPhone("Deniz");
  ASSERT_EQ(model->devices().size(), 2u);
  // Kept to show that the pairing code is replaced along with the devices: an image scanned before
  // the removal no longer matches the current one.
  const auto qr = model->qrImage();

  onMain([&] { model->removeAllDevices(); });
  run();
  EXPECT_TRUE(model->devices().empty());
  EXPECT_NE(model->qrImage(), qr);
  EXPECT_TRUE(model->log().back().ends_with(
      protocol::interfaceText("All pairings were removed. Scan the QR code again on your iPhone.")));
}

TEST_F(HostModelTest, NewCodeChangesTheLinkAndKeepsTheDevices) {
  create();
  run();
  const auto phone = pairPhone("Ayşe");
  const auto link = model->pairing().link();
  const auto qr = model->qrImage();
  const auto lines = model->log().size();

  onMain([&] { model->regeneratePairingCode(); });
  run();
  EXPECT_NE(model->pairing().link(), link);
  EXPECT_NE(model->qrImage(), qr);
  // Compares the whole device record, not just the number of phones, so a new code must leave the
  // stored pairing untouched.
  EXPECT_EQ(model->devices(), std::vector{phone});
  EXPECT_EQ(model->log().size(), lines) << "a new code is not logged";

  // The same record gives the same image.
  const auto again = model->qrImage();
  // Rebuilds the record from an unchanged code and unchanged addresses; the image depends on the
  // record's content alone, so it comes out equal.
  onMain([&] { model->refreshPairing(); });
  EXPECT_EQ(model->qrImage(), again);
}

TEST_F(HostModelTest, RemovingOnePhoneLogsItsName) {
  create();
  run();
  const auto phone = pairPhone("Ayşe");
  // A second phone shows that the removal takes the one it is given and leaves the other in place.
  pairPhone("Deniz");
  onMain([&] { model->removeDevice(phone); });
  run();
  ASSERT_EQ(model->devices().size(), 1u);
  EXPECT_EQ(model->devices()[0].name, "Deniz");
  EXPECT_TRUE(model->log().back().ends_with(protocol::interfaceText("Removed %@.", {"Ayşe"})));
}

TEST_F(HostModelTest, CopiedPairingLinkIsASecretThatLeavesAfterAMinute) {
  create();
  run();
  onMain([&] { model->copyPairingLink(); });
  EXPECT_EQ(clipboard->secret, model->pairing().link());
  // The log is shown to the user, so no line in it may contain the link's scheme, whatever text
  // surrounds it.
  for (const auto& line : model->log()) EXPECT_EQ(line.find("velorine://"), std::string::npos);

  // One second short of the time the link must still be there, and the last second takes it away,
  // which pins the delay from both sides.
  main->advance(HostModel::kPairingLinkClipboardTime - 1s);
  EXPECT_TRUE(clipboard->secret.has_value());
  main->advance(1s);
  EXPECT_FALSE(clipboard->secret.has_value());
  EXPECT_EQ(clipboard->clears, 1);
}

TEST_F(HostModelTest, CopiedPairingLinkThatWasReplacedIsLeftAlone) {
  create();
  run();
  onMain([&] { model->copyPairingLink(); });
  // The count moves as it would for another program's copy. When the time is up it no longer
  // matches the one the model's own write left, so nothing is cleared.
  ++clipboard->count;  // someone copied something else
  main->advance(HostModel::kPairingLinkClipboardTime);
  EXPECT_EQ(clipboard->clears, 0);
}

// The desktop's clipboard manager keeps what a quitting program still owns, so a quit takes the link back
// itself, while the clipboard still exists; something copied after it stays, and the timer that would
// have taken it later keeps nothing alive.
TEST_F(HostModelTest, AQuitTakesBackAPairingLinkStillOnTheClipboard) {
  create();
  run();
  onMain([&] { model->copyPairingLink(); });
  onMain([&] { model->applicationWillTerminate(); });
  EXPECT_FALSE(clipboard->secret.has_value());
  EXPECT_EQ(clipboard->clears, 1);

  // The second round quits with a newer copy on the clipboard: `clears` stays at 1, the one from
  // the first round.
  onMain([&] { model->copyPairingLink(); });
  ++clipboard->count;  // someone copied something else
  onMain([&] { model->applicationWillTerminate(); });
  EXPECT_EQ(clipboard->clears, 1);

  onMain([&] { model->copyPairingLink(); });
  // Watches the object without owning it. Once the model and the fixture have dropped their
  // references, the timer's task on main is what could still keep it alive.
  const std::weak_ptr<app::SecretClipboard> watched = clipboard;
  onMain([&] { model.reset(); });
  clipboard.reset();
  EXPECT_TRUE(watched.expired()) << "the pending timer still holds the clipboard";
  // The time is reached with both the model and the clipboard gone; the task left on main must
  // cope with that and do nothing.
  main->advance(HostModel::kPairingLinkClipboardTime);
}

// ---- disconnect action ----

TEST(HostDisconnectActionTest, ReportsOfEachAction) {
  // An empty `report` means that the callback must not be called at all. `lockRequests` tells a
  // screen that was already locked (0) from the cases in which a lock is asked for (1), whether or
  // not it takes hold.
  const struct {
    const char* name;
    DisconnectAction action;
    bool locked;
    bool known;
    bool lockWorks;
    bool sleepWorks;
    std::optional<std::string_view> report;
    int lockRequests;
  } cases[] = {
      {"none", DisconnectAction::none, false, true, true, true, std::nullopt, 0},
      {"sleep works", DisconnectAction::sleepDisplay, false, true, true, true, control::kDisplaySleepDoneText, 0},
      {"sleep fails", DisconnectAction::sleepDisplay, false, true, true, false, control::kDisplaySleepFailedText, 0},
      {"already locked", DisconnectAction::lock, true, true, true, true, "Bağlantı kesildiğinde Mac zaten kilitliydi.",
       0},
      {"locks", DisconnectAction::lock, false, true, true, true, control::kLockedAfterDisconnectText, 1},
      {"lock not confirmed", DisconnectAction::lock, false, true, false, true, control::kLockNotConfirmedText, 1},
      // Not knowing whether the screen is locked is no reason to leave it unlocked.
      {"lock state unknown", DisconnectAction::lock, false, false, false, true, control::kLockNotConfirmedText, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualExecutor queue;
    auto session = std::make_shared<FakeSessionControl>();
    session->locked = c.locked;
    session->known = c.known;
    session->lockWorks = c.lockWorks;
    session->sleepWorks = c.sleepWorks;
    std::vector<std::string> reports;
    // The action is started on the queue it is given. Each case has a queue, a session and a
    // report list of its own, so nothing left over from one case can show up in the next.
    queue.post([&] {
      performDisconnectAction(c.action, session, queue, [&](const std::string& text) { reports.push_back(text); });
    });
    // Passing time, rather than just draining, lets work put off by up to 2 s run as well before
    // the reports are read.
    queue.advance(2s);
    if (c.report) {
      EXPECT_EQ(reports, std::vector<std::string>{std::string(*c.report)});
    } else {
      EXPECT_TRUE(reports.empty());
    }
    EXPECT_EQ(session->lockRequests, c.lockRequests);
  }
}

// ---- display list ----

class HostDisplayListTest : public HostModelTest {
 public:
  // Pairs the displays with one scale, which stays 1 unless a test looks at the scale itself.
  static streaming::DisplayInventory::Listing listing(std::vector<streaming::DisplayDescription> displays, double scale = 1) {
    return {std::move(displays), scale};
  }
};

TEST_F(HostDisplayListTest, FirstListSelectsTheMainDisplayElseTheFirstElseNone) {
  const struct {
    const char* name;
    std::vector<streaming::DisplayDescription> displays;
    std::optional<std::uint32_t> selected;
  } cases[] = {
      {"main listed second", {display(7, {0, 0, 1920, 1080}), display(9, {1920, 0, 2560, 1440}, true)}, 9},
      {"no main display", {display(7, {0, 0, 1920, 1080}), display(9, {1920, 0, 2560, 1440})}, 7},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (model) onMain([&] { model.reset(); });
    // Drops the requests of the model that has just gone. They would still be at the front, and
    // answerDisplays would answer one of them instead of the new model's.
    inventory->waiting.clear();
    create();
    answerDisplays(listing(c.displays, 2));
    EXPECT_EQ(model->selectedDisplayID(), c.selected);
    const auto target = model->server().target();
    // Selection and target stand or fall together: the empty list gives neither, and that case
    // ends at the continue below.
    ASSERT_EQ(target.has_value(), c.selected.has_value());
    if (!target) continue;
    const auto& source = std::get<streaming::DisplaySource>(target->source);
    EXPECT_EQ(source.display.id, *c.selected);
    EXPECT_EQ(source.scale, 2) << "the screen's own scale";
    EXPECT_EQ(target->config.maxLongSide, 1920);
    // The model's own rate, which the tests below use to tell a rebuilt target from one they have
    // marked.
    EXPECT_EQ(target->config.frameRate, 60);
    EXPECT_EQ(target->config.bitRate, 8'000'000);
    EXPECT_EQ(target->config.peakBitRate, 8'000'000);
    EXPECT_FALSE(target->selectWindow);
    EXPECT_FALSE(target->captureFailed);
  }
}

TEST_F(HostDisplayListTest, UnchangedBoundsKeepTheTargetAndNewBoundsRebuildIt) {
  create();
  answerDisplays(listing({display(7, {0, 0, 1920, 1080}, true)}));
  // Mark the target the model made, to see whether a refresh replaces it.
  auto marked = model->server().target().value();
  // The model itself sets 60, so a rate of 7 lasts as long as this target is kept and turns back
  // into 60 once a refresh builds a new one.
  marked.config.frameRate = 7;
  model->server().setTarget(marked);
  run();

  onMain([&] { model->refreshDisplays(); });
  answerDisplays(listing({display(7, {0, 0, 1920, 1080}, true)}));
  EXPECT_EQ(model->server().target()->config.frameRate, 7);

  onMain([&] { model->refreshDisplays(); });
  // The same id with other bounds: the id alone does not keep the target, because its bounds would
  // then describe the old screen.
  answerDisplays(listing({display(7, {0, 0, 2560, 1440}, true)}));
  EXPECT_EQ(model->server().target()->config.frameRate, 60);
  EXPECT_EQ(model->server().target()->bounds, (control::Rect{0, 0, 2560, 1440}));
}

TEST_F(HostDisplayListTest, AnOlderAnswerNeverReplacesANewerOne) {
  create();
  answerDisplays(listing({display(7, {0, 0, 1920, 1080}, true)}));
  onMain([&] {
    model->refreshDisplays();
    model->refreshDisplays();
  });
  ASSERT_EQ(inventory->waiting.size(), 2u);
  // Taken out by hand, so that answerDisplays finds the newer request at the front and answers
  // that one first.
  auto older = std::move(inventory->waiting.front());
  inventory->waiting.pop_front();

  answerDisplays(listing({display(7, {0, 0, 1920, 1080}, true), display(8, {1920, 0, 800, 600})}));
  ASSERT_EQ(model->displays().size(), 2u);
  const auto lines = model->log().size();

  // The late answer is delivered twice, once as a list and once as an error. Neither may count:
  // display 9 is not selected, the two newer displays stay, and no line about a failure is logged.
  onMain([&] { older(listing({display(9, {0, 0, 640, 480}, true)})); });
  onMain([&] { older(base::Unexpected{streaming::DisplayInventory::Error{"no RandR"}}); });
  EXPECT_EQ(model->displays().size(), 2u);
  EXPECT_EQ(model->selectedDisplayID(), 7u);
  EXPECT_EQ(model->log().size(), lines);
}

TEST_F(HostDisplayListTest, FailedListEmptiesTheChoiceAndKeepsTheTarget) {
  create();
  answerDisplays(listing({display(7, {0, 0, 1920, 1080}, true)}));
  onMain([&] { model->refreshDisplays(); });
  answerDisplays(base::Unexpected{streaming::DisplayInventory::Error{"no RandR"}});
  EXPECT_TRUE(model->displays().empty());
  // Just the list is emptied. The selected id and the server's target outlast a failed refresh, so
  // the server still has a display to stream.
  EXPECT_EQ(model->selectedDisplayID(), 7u);
  EXPECT_TRUE(model->server().target().has_value());
  EXPECT_TRUE(model->log().back().ends_with(protocol::interfaceText(
      "Could not list displays. Grant Screen Recording permission, then refresh permissions and displays.")));
}

TEST_F(HostDisplayListTest, SelectionChangesRebuildTheTargetAndEqualOnesDoNothing) {
  create();
  answerDisplays(listing({display(7, {0, 0, 1920, 1080}, true), display(8, {1920, 0, 1280, 1024}, false, "HDMI-1")}));
  // A display with a name is labelled with it; display 7 has an empty one and gets a text made
  // from its id.
  EXPECT_EQ(model->displays()[1].label(), "HDMI-1");
  EXPECT_EQ(model->displays()[0].label(), protocol::interfaceText("Display %@", {"7"}));

  auto marked = model->server().target().value();
  marked.config.frameRate = 7;
  model->server().setTarget(marked);
  onMain([&] { model->setSelectedDisplayID(7); });
  EXPECT_EQ(model->server().target()->config.frameRate, 7) << "the same display again rebuilds nothing";

  onMain([&] { model->setSelectedDisplayID(8); });
  // The target takes the bounds in desktop coordinates, so the second screen starts at x = 1920
  // and not at zero.
  EXPECT_EQ(model->server().target()->bounds, (control::Rect{1920, 0, 1280, 1024}));

  onMain([&] { model->setSelectedDisplayID(42); });
  EXPECT_FALSE(model->server().target().has_value()) << "a display that is not listed gives no target";
}

}  // namespace
}  // namespace velorine::app
