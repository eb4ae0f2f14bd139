// The lock screen adapter: key plans read from real keymaps, and strokes typed under a private Xvfb into a
// stand-in locker (velorine_test_locker, a process of its own that grabs the keyboard and records what it
// reads), with the lock state from python-dbusmock's logind.

#include "platform/x11_input/x11_screen_lock.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/key_codes.h"
#include "base/manual_executor.h"
#include "base/thread_affinity.h"
#include "platform/logind/logind_session_control.h"
#include "server/screen_unlocker.h"
#include "support/child_process.h"
#include "support/dbus_mock.h"
#include "support/mock_bus_client.h"
#include "support/xvfb.h"

namespace velorine::platform {
namespace {

using namespace std::chrono_literals;
using control::KeyPress;
using control::LockScreenPress;
using protocol::KeyModifiers;

const KeyModifiers kNone{};
const KeyModifiers kShift = KeyModifiers::shift;
const KeyModifiers kAltGr = KeyModifiers::option;
const KeyModifiers kShiftAltGr{KeyModifiers::shift, KeyModifiers::option};
constexpr std::uint16_t kSpace = control::kMacKeySpace;

std::optional<std::vector<KeyPress>> strokes(const control::CharacterMap& map, std::string_view character) {
  const auto* found = map.find(character);
  return found != nullptr ? std::optional(*found) : std::nullopt;
}

// What each layout types and how, by Mac key code (the phone's names for the keys). Dead keys compose with
// the following Space as en_US.UTF-8's compose table says.
TEST(ScreenLockKeyPlanTest, UsAndTurkishLayouts) {
  const auto us = characterMapFromNames({.layout = "us"}, "en_US.UTF-8");
  const auto tr = characterMapFromNames({.layout = "tr"}, "en_US.UTF-8");
  ASSERT_TRUE(us && tr);
  using Strokes = std::optional<std::vector<KeyPress>>;
  struct Row {
    const char* character;
    Strokes us;
    Strokes tr;
  };
  const Row rows[] = {
      // letters
      {"a", std::vector{KeyPress{0, kNone}}, std::vector{KeyPress{0, kNone}}},
      {"b", std::vector{KeyPress{11, kNone}}, std::vector{KeyPress{11, kNone}}},
      {"A", std::vector{KeyPress{0, kShift}}, std::vector{KeyPress{0, kShift}}},
      {"i", std::vector{KeyPress{34, kNone}}, std::vector{KeyPress{39, kNone}}},  // Turkish i sits right of ş
      {"\u0131", std::nullopt, std::vector{KeyPress{34, kNone}}},                // dotless ı where US has i
      {"\u0130", std::nullopt, std::vector{KeyPress{39, kShift}}},               // İ
      {"\u011F", std::nullopt, std::vector{KeyPress{33, kNone}}},                // ğ
      {"\u015E", std::nullopt, std::vector{KeyPress{41, kShift}}},               // Ş
      // digits and shifted symbols
      {"1", std::vector{KeyPress{18, kNone}}, std::vector{KeyPress{18, kNone}}},
      {"!", std::vector{KeyPress{18, kShift}}, std::vector{KeyPress{18, kShift}}},
      {"@", std::vector{KeyPress{19, kShift}}, std::vector{KeyPress{12, kAltGr}}},
      {"'", std::vector{KeyPress{39, kNone}}, std::vector{KeyPress{19, kShift}}},
      {" ", std::vector{KeyPress{kSpace, kNone}}, std::vector{KeyPress{kSpace, kNone}}},
      // AltGr (Option on the phone) and Shift with AltGr
      {"\u20AC", std::nullopt, std::vector{KeyPress{14, kAltGr}}},      // €
      {"{", std::vector{KeyPress{33, kShift}}, std::vector{KeyPress{26, kAltGr}}},
      {"\u00DF", std::nullopt, std::vector{KeyPress{1, kAltGr}}},      // ß
      {"\u00AE", std::nullopt, std::vector{KeyPress{15, kShiftAltGr}}},  // ®
      // dead keys, then Space
      {"\u02D9", std::nullopt, std::vector{KeyPress{44, kAltGr}, KeyPress{kSpace, kNone}}},      // ˙ dot above
      {"\u02C7", std::nullopt, std::vector{KeyPress{39, kShiftAltGr}, KeyPress{kSpace, kNone}}},  // ˇ caron
      {"\u00AF", std::nullopt, std::vector{KeyPress{30, kShiftAltGr}, KeyPress{kSpace, kNone}}},  // ¯ macron
      // untypable
      {"\t", std::nullopt, std::nullopt},
      {"\U0001F600", std::nullopt, std::nullopt},
      {"e\u0301", std::nullopt, std::nullopt},
      {"\u4E2D", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(strokes(*us, row.character), row.us) << "US: " << row.character;
    EXPECT_EQ(strokes(*tr, row.character), row.tr) << "Turkish: " << row.character;
  }
  // Without a compose table a dead key types nothing, so what only a dead key reaches is refused.
  const auto noCompose = characterMapFromNames({.layout = "tr"}, "xx_NOWHERE");
  ASSERT_TRUE(noCompose);
  EXPECT_EQ(strokes(*noCompose, "\u02D9"), std::nullopt);
  EXPECT_FALSE(characterMapFromNames({.layout = "no-such-layout"}, "en_US.UTF-8"));
}

// ---- under Xvfb, with logind's lock state from dbusmock ----

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";

// The test's connection to the mock logind: one session, this process's, whose LockedHint the test sets.
class MockLogind {
 public:
  explicit MockLogind(const std::string& address) : bus_(address, kLogind) {
    bus_.call(kManagerPath, kMock, "AddSession", "ssusb", "c1", "seat0", static_cast<std::uint32_t>(getuid()), "me", 1);
    const std::string own = std::string("ret = '") + kSessionPath + "'";
    bus_.call(kManagerPath, kMock, "AddMethod", "sssss", "org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o",
              own.c_str());
  }
  void setLocked(bool locked) {
    bus_.call(kSessionPath, "org.freedesktop.login1.Session", "SetLockedHint", "b", int{locked});
  }

 private:
  testing::MockBusClient bus_;
};

class X11ScreenLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELORINE_START_XVFB_OR_SKIP(xvfb_);
    VELORINE_START_DBUS_MOCK_OR_SKIP(bus_, "logind", kLogind);
    logind_.emplace(bus_->address());
    session_.emplace(bus_->address(), nullptr);
  }

  void useLayout(const std::string& layout) {
    ASSERT_EQ(std::system(("setxkbmap -display " + xvfb_->display() + " -model pc105 -layout " + layout +
                           " >/dev/null 2>&1").c_str()),
              0);
  }

  void connect() {
    auto lock = X11ScreenLock::connect(xvfb_->display(), main_,
                                       [this] { return session_->screenLock() == control::LockState::locked; });
    ASSERT_TRUE(lock) << lock.error().description;
    lock_ = std::move(lock).value();
  }

  // One stroke, on the main thread as the program posts them.
  LockScreenPress press(const KeyPress& key) {
    return main_->sync([&] { return lock_->press(key); });
  }

  // A stand-in locker or an ordinary window, up and holding the keyboard or the focus.
  std::unique_ptr<testing::ChildProcess> helper(const std::string& mode, int releaseAfter = 0) {
    std::vector<std::string> argv = {VELORINE_TEST_LOCKER_PATH, xvfb_->display(), mode};
    if (releaseAfter > 0) argv.push_back(std::to_string(releaseAfter));
    auto child = std::make_unique<testing::ChildProcess>(argv, std::vector<std::string>{}, true);
    const auto ready = child->readLine(10s);
    EXPECT_EQ(ready, mode == "lock" ? "grabbed" : "focused");
    return child;
  }

  // What `child` printed until `last` (included), at most 10 s; the lines so far when it never comes.
  static std::vector<std::string> linesUntil(testing::ChildProcess& child, const std::string& last) {
    std::vector<std::string> lines;
    while (auto line = child.readLine(10s)) {
      lines.push_back(*line);
      if (*line == last) break;
    }
    return lines;
  }

  // A key typed by another client with XTest: X delivers events in order, so once `child` reports it,
  // everything typed before it has been reported too.
  void typeMarker() {
    ASSERT_EQ(std::system(("DISPLAY=" + xvfb_->display() +
                           " xdotool key z").c_str()),
              0);
  }

  // Sets the session's LockedHint and waits until the session snapshot has heard of it (logind announces
  // the change; the snapshot follows on its own queue).
  void setLocked(bool locked) {
    logind_->setLocked(locked);
    const auto wanted = locked ? control::LockState::locked : control::LockState::unlocked;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (session_->screenLock() != wanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(session_->screenLock(), wanted) << "the session snapshot never heard of the change";
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<testing::DbusMock> bus_;
  std::optional<MockLogind> logind_;
  std::optional<LogindSessionControl> session_;
  std::shared_ptr<base::ManualExecutor> main_ = std::make_shared<base::ManualExecutor>();
  std::unique_ptr<X11ScreenLock> lock_;
};

TEST_F(X11ScreenLockTest, TypesThePasswordAndReturnIntoTheLocker) {
  useLayout("tr");
  connect();
  setLocked(true);
  auto locker = helper("lock");
  ASSERT_TRUE(lock_->isLocked());

  const std::string password = "Şifre@€ı\u02D9 1";
  auto plan = lock_->keyPlan(password);
  const auto keys = control::keyList(plan);
  ASSERT_TRUE(keys) << "every character is typable on the Turkish layout";
  for (const auto& key : *keys) ASSERT_EQ(press(key), LockScreenPress::posted) << key.code;
  EXPECT_THAT(linesUntil(*locker, "key Return"),
              ::testing::ElementsAre("typed Ş", "typed i", "typed f", "typed r", "typed e", "typed @", "typed €",
                                     "typed ı", "typed \u02D9", "typed  ", "typed 1", "key Return"));
  control::wipeKeyPlan(plan);
}

TEST_F(X11ScreenLockTest, WithoutALockerHoldingTheKeyboardNothingIsTyped) {
  useLayout("us");
  connect();
  setLocked(true);  // a lock state that is out of date: no locker shows
  auto window = helper("window");
  EXPECT_EQ(press({0, kNone}), LockScreenPress::notAtLockScreen);
  EXPECT_EQ(press({control::kMacKeyReturn, kNone}), LockScreenPress::notAtLockScreen);
  typeMarker();
  EXPECT_THAT(linesUntil(*window, "typed z"), ::testing::ElementsAre("typed z")) << "the focused window got nothing";

  // And the probe left no grab behind: the window still gets what is typed.
  typeMarker();
  EXPECT_THAT(linesUntil(*window, "typed z"), ::testing::ElementsAre("typed z"));
}

TEST_F(X11ScreenLockTest, AnUnlockedSessionGetsNothingEvenWithAGrabHeld) {
  useLayout("us");
  connect();
  setLocked(false);
  auto locker = helper("lock");  // a menu or any other grab: not the lock screen, since nothing is locked
  EXPECT_FALSE(lock_->isLocked());
  EXPECT_EQ(press({0, kNone}), LockScreenPress::notAtLockScreen);
  typeMarker();
  EXPECT_THAT(linesUntil(*locker, "typed z"), ::testing::ElementsAre("typed z"));
}

TEST_F(X11ScreenLockTest, TypingStopsWhenTheLockerLetsGo) {
  useLayout("us");
  connect();
  setLocked(true);
  auto locker = helper("lock", 2);
  EXPECT_EQ(press({0, kNone}), LockScreenPress::posted);
  EXPECT_EQ(press({11, kNone}), LockScreenPress::posted);
  EXPECT_THAT(linesUntil(*locker, "released"), ::testing::ElementsAre("typed a", "typed b", "released"));
  EXPECT_EQ(press({8, kNone}), LockScreenPress::notAtLockScreen);
  EXPECT_EQ(press({control::kMacKeyReturn, kNone}), LockScreenPress::notAtLockScreen);

  // It takes the keyboard again: typing works again.
  ASSERT_TRUE(locker->writeLine("grab"));
  ASSERT_EQ(locker->readLine(10s), "grabbed");
  EXPECT_EQ(press({8, kNone}), LockScreenPress::posted);
  EXPECT_EQ(locker->readLine(10s), "typed c");
}

// The strokes go out on the main thread only; test builds catch a press from anywhere else.
TEST_F(X11ScreenLockTest, APressOffTheMainThreadIsCaught) {
  if (!base::kCheckAffinity) GTEST_SKIP() << "built without VELORINE_CHECK_AFFINITY";
  useLayout("us");
  connect();
  EXPECT_DEATH((void)lock_->press({0, kNone}), "press ran off its queue");
}

TEST_F(X11ScreenLockTest, WakeResetsTheScreenSaver) {
  connect();
  lock_->wake();  // no DPMS on Xvfb: only the screen saver is reset, and nothing fails
  EXPECT_EQ(press({0, kNone}), LockScreenPress::notAtLockScreen) << "not locked: the mock starts unlocked";
}

// ---- the phone's unlock, carried out by the server's unlocker on virtual time over the real adapter ----

// The adapter as the unlocker uses it, with a pause after the stroke numbered `pauseAfter` (from 1): that
// press is posted, then returns only once `pause` has run.
class PausingScreenLock final : public control::ScreenLockControl {
 public:
  PausingScreenLock(std::shared_ptr<control::ScreenLockControl> real, std::size_t pauseAfter,
                    std::function<void()> pause)
      : real_(std::move(real)), pauseAfter_(pauseAfter), pause_(std::move(pause)) {}
  bool isLocked() const override { return real_->isLocked(); }
  void wake() override { real_->wake(); }
  std::vector<control::KeyPlanEntry> keyPlan(std::string_view password) override { return real_->keyPlan(password); }
  LockScreenPress press(const KeyPress& key) override {
    const auto result = real_->press(key);
    if (++presses_ == pauseAfter_) pause_();
    return result;
  }

 private:
  std::shared_ptr<control::ScreenLockControl> real_;
  std::size_t pauseAfter_;
  std::function<void()> pause_;
  std::size_t presses_ = 0;
};

class PhoneUnlockTest : public X11ScreenLockTest {
 protected:
  // `pauseAfter` and `pause`, when given: see PausingScreenLock.
  void makeUnlocker(std::size_t pauseAfter = 0, std::function<void()> pause = {}) {
    connect();
    server::ScreenUnlocker::Environment env;
    env.queue = queue_.get();
    env.postToMain = [main = main_](std::function<void()> work) { main->post(std::move(work)); };
    env.control = std::shared_ptr<control::ScreenLockControl>(std::move(lock_));
    if (pauseAfter > 0) env.control = std::make_shared<PausingScreenLock>(env.control, pauseAfter, std::move(pause));
    env.inputAllowed = [] { return true; };
    env.trusted = [] { return true; };
    env.isIdentifiedClient = [](server::ConnectionId id) { return id == 1; };
    env.mayContinue = [](server::ConnectionId id) { return id == 1; };
    env.log = [this](std::string_view line) { log_.emplace_back(line); };
    unlocker_ = server::ScreenUnlocker::create(std::move(env));
  }

  void unlock(std::string password) {
    queue_->post([&] {
      unlocker_->handleUnlock(server::ScreenUnlocker::Peer{1, [this](const protocol::ServerMessage& message) {
                                                             answers_.push_back(std::get<protocol::server::LockState>(message));
                                                           }},
                              password);
    });
    run();
  }
  void run() {
    while (queue_->runUntilIdle() + main_->runUntilIdle() > 0) {
    }
  }
  void advance(base::Clock::duration total) {
    for (base::Clock::duration done{}; done < total; done += 50ms) {
      queue_->advance(50ms);
      main_->advance(50ms);
      run();
    }
  }

  std::shared_ptr<base::ManualExecutor> queue_ = std::make_shared<base::ManualExecutor>();
  std::shared_ptr<server::ScreenUnlocker> unlocker_;
  std::vector<protocol::server::LockState> answers_;
  std::vector<std::string> log_;
};

TEST_F(PhoneUnlockTest, TypesExactlyThePasswordAndReturnIntoTheLockerAndLeavesNoTrace) {
  useLayout("us");
  setLocked(true);
  makeUnlocker();
  auto locker = helper("lock");
  const std::string password = "Pa$$ w0rd!";
  ::testing::internal::CaptureStderr();
  unlock(password);
  advance(800ms);
  EXPECT_THAT(linesUntil(*locker, "key Return"),
              ::testing::ElementsAre("typed P", "typed a", "typed $", "typed $", "typed  ", "typed w", "typed 0",
                                     "typed r", "typed d", "typed !", "key Return"));
  setLocked(false);  // the locker accepted it
  advance(300ms);
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0], (protocol::server::LockState{false, std::nullopt}));
  EXPECT_THAT(log_, ::testing::ElementsAre(std::string(server::kUnlockSucceededLog)));
  for (const auto& line : log_) EXPECT_EQ(line.find(password), std::string::npos);
  EXPECT_EQ(stderrText.find(password), std::string::npos);
  EXPECT_EQ(stderrText.find("w0rd"), std::string::npos);
}

TEST_F(PhoneUnlockTest, WithNoGrabHeldNothingReachesTheFocusedWindowAndThePhoneIsTold) {
  useLayout("us");
  setLocked(true);  // out of date: no locker shows
  makeUnlocker();
  auto window = helper("window");
  unlock("secret");
  advance(1s);
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0], (protocol::server::LockState{true, std::string(server::kUnlockNotAtLockScreenText)}));
  EXPECT_EQ(unlocker_->attempts().failures(), 1);
  typeMarker();
  EXPECT_THAT(linesUntil(*window, "typed z"), ::testing::ElementsAre("typed z")) << "not one key of the password";
}

TEST_F(PhoneUnlockTest, TheLockerLettingGoMidwayStopsTheTyping) {
  useLayout("us");
  setLocked(true);
  // It lets go as it reads the third key. The unlocker goes on only once it has: the keys after the third
  // then meet a keyboard nobody holds, however late the locker read its keys.
  std::unique_ptr<testing::ChildProcess> locker;
  std::vector<std::string> beforeRelease;
  makeUnlocker(3, [&] { beforeRelease = linesUntil(*locker, "released"); });
  locker = helper("lock", 3);
  unlock("abcdef");
  advance(1s);  // the display's wake, then the keys
  EXPECT_THAT(beforeRelease, ::testing::ElementsAre("typed a", "typed b", "typed c", "released"));
  ASSERT_EQ(answers_.size(), 1u) << "the phone is answered at once, with no wait for the lock screen to go";
  EXPECT_EQ(answers_[0], (protocol::server::LockState{true, std::string(server::kUnlockNotAtLockScreenText)}));
  EXPECT_THAT(log_, ::testing::Contains(std::string(server::kUnlockNotAtLockScreenText)));

  // Nothing more was posted, Return least of all: once it takes the keyboard back, a marker is the next
  // thing it reads.
  ASSERT_TRUE(locker->writeLine("grab"));
  ASSERT_EQ(locker->readLine(10s), "grabbed");
  typeMarker();
  EXPECT_THAT(linesUntil(*locker, "typed z"), ::testing::ElementsAre("typed z"));
}

}  // namespace
}  // namespace velorine::platform
