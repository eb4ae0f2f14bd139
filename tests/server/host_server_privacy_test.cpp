// The privacy curtain through the server: the phone's requests with their guards and answers, the log, and
// the curtain's reports of local use, on virtual time. The last tests run the real curtain over fakes of the
// desktop, so the lock attempt's own timing shows through the server.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/privacy_curtain.h"
#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

using namespace std::chrono_literals;
using protocol::server::Privacy;
namespace c = protocol::client;

// The `privacy` messages the connection was sent after its first `skip` frames.
std::vector<Privacy> privacySince(const Connection& connection, std::size_t skip) {
  std::vector<Privacy> out;
  const auto messages = connection->messages();
  for (std::size_t i = skip; i < messages.size(); ++i) {
    if (messages[i] && std::holds_alternative<Privacy>(*messages[i])) out.push_back(std::get<Privacy>(*messages[i]));
  }
  return out;
}

class HostServerPrivacyTest : public HostServerTest {
 protected:
  // The client's `privacy` answers to `enabled`, from its request on.
  std::vector<Privacy> request(const Connection& client, bool enabled) {
    const auto before = client->frames.size();
    client->receive(c::Privacy{enabled});
    run();
    return privacySince(client, before);
  }
  std::size_t logged(const std::string& line) const { return std::count(logLines.begin(), logLines.end(), line); }
};

constexpr char kCurtainUpLog[] = "Gizlilik modu açıldı: Mac ekranı karartıldı, ses kapatıldı.";
constexpr char kCurtainDownLog[] = "Gizlilik modu telefondan kapatıldı.";

TEST_F(HostServerPrivacyTest, RaisingAndLoweringAnswerTheStateAndLogOnlyChanges) {
  auto client = connectClient(pairedDevice());
  EXPECT_EQ(request(client, true), (std::vector<Privacy>{{true, std::nullopt}}));
  EXPECT_EQ(privacy->activations, 1);
  EXPECT_EQ(logged(kCurtainUpLog), 1u);

  EXPECT_EQ(request(client, true), (std::vector<Privacy>{{true, std::nullopt}}));
  EXPECT_EQ(logged(kCurtainUpLog), 1u) << "no second line for a curtain already up";

  EXPECT_EQ(request(client, false), (std::vector<Privacy>{{false, std::nullopt}}));
  EXPECT_EQ(privacy->deactivations, 1);
  EXPECT_EQ(logged(kCurtainDownLog), 1u);
  EXPECT_EQ(request(client, false), (std::vector<Privacy>{{false, std::nullopt}}));
  EXPECT_EQ(logged(kCurtainDownLog), 1u);
}

TEST_F(HostServerPrivacyTest, ACurtainThatCouldNotSilenceTheRoomWarnsThePhone) {
  auto client = connectClient(pairedDevice());
  privacy->muteWorks = false;
  const std::string warning =
      "Gizlilik modu açık ama Mac'in sesi kapatılamadı (bu ses çıkışı desteklemiyor). Mac'ten ses duyulabilir.";
  EXPECT_EQ(request(client, true), (std::vector<Privacy>{{true, warning}}));
  EXPECT_EQ(logged(warning), 1u);
}

TEST_F(HostServerPrivacyTest, RemoteInputOffRefusesRaisingButNotLowering) {
  auto client = connectClient(pairedDevice());
  ASSERT_EQ(request(client, true).at(0).active, true);
  server->setInputAllowed(false);
  run();
  EXPECT_EQ(request(client, true),
            (std::vector<Privacy>{{true, std::string("Mac'te uzaktan kontrol kapalı; gizlilik modu açılamaz.")}}));
  EXPECT_EQ(privacy->activations, 1) << "the curtain was not asked";
  EXPECT_EQ(request(client, false), (std::vector<Privacy>{{false, std::nullopt}}));
  EXPECT_FALSE(privacy->active);
}

TEST_F(HostServerPrivacyTest, ARefusalReachesThePhoneInTurkishAndTheLogTranslated) {
  auto client = connectClient(pairedDevice());
  privacy->activateError = std::string(control::kCurtainNoInputGuardText);
  EXPECT_EQ(request(client, true), (std::vector<Privacy>{{false, std::string(control::kCurtainNoInputGuardText)}}));
  ASSERT_FALSE(logLines.empty());
  EXPECT_EQ(logLines.back(),
            "Could not enable the privacy curtain: The computer's keyboard and mouse could not be monitored; privacy "
            "mode cannot be turned on safely.");
}

TEST_F(HostServerPrivacyTest, WithoutACurtainOnlyRaisingIsExplained) {
  auto s = services();
  s.privacy = nullptr;
  makeServer(std::move(s));
  auto client = connectClient(pairedDevice());
  EXPECT_EQ(request(client, true),
            (std::vector<Privacy>{{false, std::string("Bu Mac gizlilik modunu desteklemiyor.")}}));
  EXPECT_EQ(request(client, false), (std::vector<Privacy>{{false, std::nullopt}}));
}

// The curtain outlives the phone that raised it, and the next one hears it is up; a stop lowers it, and the
// server's record follows, so the phone of the next run hears it is down.
TEST_F(HostServerPrivacyTest, ThePhoneThatComesNextLearnsWhetherTheCurtainIsUp) {
  struct Case {
    const char* what;
    bool stopServer;
    bool upAfter;
  };
  for (const auto& c : {Case{"the phone leaves", false, true}, Case{"the server stops", true, false}}) {
    SCOPED_TRACE(c.what);
    const auto device = pairedDevice();
    auto first = connectClient(device);
    ASSERT_TRUE(request(first, true).at(0).active);
    if (c.stopServer) {
      server->stop();
    } else {
      first->end();
    }
    run();
    EXPECT_EQ(privacy->active, c.upAfter);
    auto next = connectClient(device);
    EXPECT_EQ(privacySince(next, 0), (std::vector<Privacy>{{c.upAfter, std::nullopt}}));
    next->end();
    run();
  }
}

TEST_F(HostServerPrivacyTest, ARequestOvertakenByAStopIsDropped) {
  auto client = connectClient(pairedDevice());
  client->receive(c::Privacy{true});
  queue->runUntilIdle();  // the request left for the main thread
  server->stop();
  run();
  EXPECT_EQ(privacy->activations, 0);
  EXPECT_FALSE(privacy->active);
}

// The curtain's windows are the program's own: once it is up, the capture reads the program's windows again
// and keeps them out of the picture, so the phone goes on seeing the desktop rather than black.
TEST_F(HostServerPrivacyTest, RaisingTheCurtainRefreshesWhatTheCaptureLeavesOut) {
  HostServer::Target target;
  target.source = streaming::DisplaySource{{1, 1512, 982}, 1.0};
  target.bounds = {0, 0, 1512, 982};
  server->setTarget(target);
  run();
  auto client = connectClient(pairedDevice());
  ASSERT_FALSE(displayCaptures.empty());
  const auto driver = displayCaptures.back();
  driver->completeStart(std::nullopt);
  run();
  ASSERT_EQ(driver->filterUpdates, 0);

  ASSERT_TRUE(request(client, true).at(0).active);
  EXPECT_EQ(driver->filterUpdates, 1);
  request(client, false);
  privacy->activateError = std::string(control::kCurtainNoInputGuardText);
  ASSERT_FALSE(request(client, true).at(0).active);
  EXPECT_EQ(driver->filterUpdates, 1) << "not for a curtain that stayed down";
}

TEST_F(HostServerPrivacyTest, LocalUseThatLockedTheComputerEndsTheCurtainAndReleasesWhatThePhoneHeld) {
  auto client = connectClient(pairedDevice());
  ASSERT_TRUE(request(client, true).at(0).active);
  input->calls.clear();
  const auto before = client->frames.size();
  main->post([&] { privacy->simulateLocalActivity(); });
  run();
  EXPECT_EQ(privacySince(client, before),
            (std::vector<Privacy>{{false, std::string("Mac'in başında biri klavyeyi ya da fareyi kullandı. Gizlilik "
                                                      "modu kapandı ve Mac kilitlendi.")}}));
  EXPECT_EQ(input->callsOf<fakes::FakeInputSink::ReleaseAll>().size(), 1u);
  EXPECT_EQ(logged("Mac'te klavye veya fare kullanıldı: gizlilik modu kapandı, Mac kilitlendi."), 1u);
  // The server's mirror follows: the next phone hears that the curtain is down.
  EXPECT_EQ(request(client, false), (std::vector<Privacy>{{false, std::nullopt}}));
  EXPECT_EQ(logged(kCurtainDownLog), 0u);
}

TEST_F(HostServerPrivacyTest, LocalUseWithoutALockKeepsTheCurtainUpAndSaysSo) {
  auto client = connectClient(pairedDevice());
  ASSERT_TRUE(request(client, true).at(0).active);
  const auto before = client->frames.size();
  main->post([&] { privacy->simulateLockFailed(); });
  run();
  EXPECT_EQ(privacySince(client, before),
            (std::vector<Privacy>{{true, std::string("Mac'in başında biri klavyeyi ya da fareyi kullandı, ama Mac "
                                                     "kilitlenemedi. Ekran kararık kalmaya devam ediyor.")}}));
  EXPECT_EQ(logged("Mac'te klavye veya fare kullanıldı ama Mac kilitlenemedi; perde açık kaldı."), 1u);
}

// ---- the real curtain over fakes of the desktop ----

struct HeldInput final : control::LocalInputGuard {
  std::function<void()> onLocalUse;
  bool start(std::function<void()> handler) override {
    onLocalUse = std::move(handler);
    return true;
  }
  void stop() override { onLocalUse = nullptr; }
  void rearm() override {}
};
struct BlackScreens final : control::CurtainScreens {
  bool shown = false;
  void show() override { shown = true; }
  void hide() override { shown = false; }
};
// A session whose lock shows once asked for, `delay` later.
struct SlowLock final : control::SessionControl {
  explicit SlowLock(base::ManualExecutor& q) : queue(q) {}
  base::ManualExecutor& queue;
  base::Clock::duration delay = 600ms;
  std::optional<base::Clock::time_point> lockedAt;
  control::LockState screenLock() override {
    return lockedAt && queue.now() >= *lockedAt ? control::LockState::locked : control::LockState::unlocked;
  }
  control::LockState sessionLock() override { return screenLock(); }
  void lockScreen() override { lockedAt = queue.now() + delay; }
  void sleepSystem(std::function<void(bool)> completion) override {
    if (completion) completion(false);
  }
  void sleepDisplays(std::function<void(bool)> completion) override {
    if (completion) completion(false);
  }
};

TEST_F(HostServerPrivacyTest, WithTheRealCurtainSomeoneAtTheComputerLocksItAndThePhoneIsTold) {
  auto held = std::make_shared<HeldInput>();
  auto screens = std::make_shared<BlackScreens>();
  auto lock = std::make_shared<SlowLock>(*main);
  control::PrivacyCurtain::Services curtainServices;
  curtainServices.main = main;
  curtainServices.input = held;
  curtainServices.screens = screens;
  curtainServices.session = lock;
  std::shared_ptr<control::PrivacyCurtain> curtain;
  main->sync([&] { curtain = control::PrivacyCurtain::create(curtainServices); });
  auto s = services();
  s.privacy = curtain;
  makeServer(std::move(s));
  auto client = connectClient(pairedDevice());

  // Up, without a sound service: the phone is warned that the room may hear.
  const auto up = request(client, true);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_TRUE(up[0].active);
  EXPECT_TRUE(up[0].message);
  EXPECT_TRUE(screens->shown);
  ASSERT_TRUE(held->onLocalUse);

  const auto before = client->frames.size();
  held->onLocalUse();  // from the guard's thread, in the program
  run();
  EXPECT_TRUE(privacySince(client, before).empty()) << "nothing is said before the lock shows";
  // The curtain's checks run on the main thread's clock.
  main->advance(500ms);
  run();
  EXPECT_TRUE(curtain->isActive());
  main->advance(250ms);  // the third check, 0.75 s after the lock was asked for, sees it
  run();
  EXPECT_FALSE(curtain->isActive());
  EXPECT_FALSE(screens->shown);
  const auto told = privacySince(client, before);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].active);
  EXPECT_EQ(told[0].message, "Mac'in başında biri klavyeyi ya da fareyi kullandı. Gizlilik modu kapandı ve Mac "
                             "kilitlendi.");
  main->sync([&] { curtain->deactivate(); });
}

}  // namespace
}  // namespace velorine::server::testing
