// The lock-state monitor and the unlock sequence on virtual time: the server queue and the main thread are
// manual executors, the lock screen a fake that records every key.

#include "server/screen_unlocker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "control/key_codes.h"
#include "control/key_plan.h"
#include "fakes/fake_screen_lock_control.h"

namespace velorine::server {
namespace {

using namespace std::chrono_literals;
using control::KeyPress;
using protocol::KeyModifiers;
using protocol::server::LockState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The press expected after the last password key.
const KeyPress kReturn{control::kMacKeyReturn, {}};

// Fixture that drives a ScreenUnlocker through its Environment. The callbacks read the flags and
// the client set below at the time of each call, so a test can change the conditions in the middle
// of an attempt. Messages and log lines are collected in sent and logLines. Nothing runs until
// run() or advance() is called.
class ScreenUnlockerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // "W" needs a modifier and "^" takes two presses, its own key and then space, so a password's
    // length and its number of key presses can differ.
    lock->layout = {{"p", {{35, {}}}}, {"W", {{13, KeyModifiers::shift}}}, {"1", {{18, {}}}},
                       {"^", {{30, {}}, {control::kMacKeySpace, {}}}}};
    make(lock);
  }

  // Builds a fresh unlocker, which also starts with a fresh failure count. The parameter hides the
  // member of the same name, so a test can pass null for a Mac without lock screen control.
  void make(std::shared_ptr<control::ScreenLockControl> lock) {
    ScreenUnlocker::Environment env;
    env.queue = queue.get();
    env.postToMain = [main = main](std::function<void()> work) { main->post(std::move(work)); };
    env.control = std::move(lock);
    env.inputAllowed = [this] { return inputAllowed; };
    env.trusted = [this] { return trusted; };
    env.isIdentifiedClient = [this](ConnectionId id) { return clients.contains(id); };
    // Unlike the checks made for a new request, this one also depends on paired; clearing it in
    // mid-attempt is how a test removes the phone.
    env.mayContinue = [this](ConnectionId id) { return clients.contains(id) && inputAllowed && paired; };
    env.log = [this](std::string_view line) { logLines.emplace_back(line); };
    unlocker = ScreenUnlocker::create(std::move(env));
  }

  ScreenUnlocker::Peer peer(ConnectionId id) {
    return {id, [this, id](const protocol::ServerMessage& message) {
              // std::get throws if the message is of another type, so anything but a LockState
              // sent to a peer fails the test.
              sent.push_back({id, std::get<LockState>(message)});
            }};
  }

  // Both executors until neither has anything due now.
  void run() {
    // Each pass runs both executors, since the sum needs both counts. Work that one posts to the
    // other is picked up in the same pass or the next, and the loop ends only when a whole pass
    // ran nothing.
    while (queue->runUntilIdle() + main->runUntilIdle() > 0) {
    }
  }
  // Moves both clocks on together, in small steps, running what falls due.
  void advance(base::Clock::duration total) {
    // Small steps keep the clocks within 10 ms of each other, so a delay started by work handed
    // across executors begins close to its proper time. A total that is not a multiple of 10 ms is
    // rounded up: 25 ms moves the clocks by 30 ms.
    const base::Clock::duration step = 10ms;
    for (base::Clock::duration done{}; done < total; done += step) {
      queue->advance(step);
      main->advance(step);
      run();
    }
  }
  void unlock(ConnectionId from, std::string password) {
    // Capturing the parameter by reference is sound because run() carries out the posted work
    // before this method returns. It also lets the check below see the very string that
    // handleUnlock was given.
    queue->post([&] { unlocker->handleUnlock(peer(from), password); });
    run();
    EXPECT_THAT(password, IsEmpty()) << "the caller's copy is wiped";
  }
  std::vector<LockState> sentTo(ConnectionId id) const {
    std::vector<LockState> out;
    for (const auto& [to, state] : sent) {
      if (to == id) out.push_back(state);
    }
    return out;
  }
  static LockState state(bool locked, std::optional<std::string_view> message = std::nullopt) {
    return {locked, message ? std::optional<std::string>(*message) : std::nullopt};
  }

  // Members are destroyed in reverse order, so the fixture lets go of the unlocker before the
  // queue, which the environment holds only as a raw pointer.
  std::shared_ptr<base::ManualExecutor> queue = std::make_shared<base::ManualExecutor>();
  std::shared_ptr<base::ManualExecutor> main = std::make_shared<base::ManualExecutor>();
  std::shared_ptr<fakes::FakeScreenLockControl> lock = std::make_shared<fakes::FakeScreenLockControl>();
  std::shared_ptr<ScreenUnlocker> unlocker;
  std::set<ConnectionId> clients = {1};
  bool inputAllowed = true;
  bool trusted = true;
  bool paired = true;
  std::vector<std::pair<ConnectionId, LockState>> sent;
  std::vector<std::string> logLines;
};

TEST_F(ScreenUnlockerTest, MonitorSendsTheStateAtOnceAndThenOnlyOnChange) {
  queue->post([&] { unlocker->startMonitor(peer(1)); });
  run();
  EXPECT_THAT(sentTo(1), ElementsAre(state(true)));
  advance(3s);
  EXPECT_EQ(sentTo(1).size(), 1u) << "unchanged: nothing more";
  const int reads = lock->lockReads;
  // One read at the start and at least three more in 3 s: the monitor keeps reading even while it
  // has nothing to send.
  EXPECT_GE(reads, 4);

  lock->locked = false;  // unlocked by hand
  advance(1s);
  EXPECT_THAT(sentTo(1), ElementsAre(state(true), state(false)));
  lock->locked = true;
  advance(1s);
  EXPECT_THAT(sentTo(1), ElementsAre(state(true), state(false), state(true)));

  // A client that is gone is told nothing, and its monitor ends; a new client starts afresh and is told at
  // once.
  clients.clear();
  // The state changes after the client has left, so a monitor that still sent would raise the
  // count to four.
  lock->locked = false;
  advance(2s);
  EXPECT_EQ(sentTo(1).size(), 3u);
  const int readsWhenGone = lock->lockReads;
  advance(3s);
  EXPECT_EQ(lock->lockReads, readsWhenGone) << "no more reads for a client that left";
  clients = {2};
  queue->post([&] { unlocker->startMonitor(peer(2)); });
  run();
  EXPECT_THAT(sentTo(2), ElementsAre(state(false)));

  queue->post([&] { unlocker->stopMonitor(); });
  run();
  const int readsAtStop = lock->lockReads;
  lock->locked = true;
  advance(3s);
  EXPECT_EQ(lock->lockReads, readsAtStop) << "stopped: no more reads";
  EXPECT_EQ(sentTo(2).size(), 1u);
}

TEST_F(ScreenUnlockerTest, WithoutAControlNoMonitorAndEveryUnlockIsRefused) {
  make(nullptr);
  queue->post([&] { unlocker->startMonitor(peer(1)); });
  run();
  advance(2s);
  unlock(1, "p");
  // The refusal is the only message, so startMonitor sent nothing. With no control to ask, the
  // state is given as locked.
  EXPECT_THAT(sent, ElementsAre(std::pair{ConnectionId{1}, state(true, kUnlockNotSupportedText)}));
}

TEST_F(ScreenUnlockerTest, TypesThePasswordAndReturnThenSeesTheLockScreenGo) {
  // "pW^1" takes five presses, two of them for "^", and Return is the sixth.
  lock->unlockAfterPresses = 6;  // the lock screen goes after Return
  unlock(1, "pW^1");
  EXPECT_EQ(lock->wakes, 1);
  EXPECT_EQ(lock->keyPlanRequests, 0) << "the keys are planned once the display is awake";
  // The two steps bracket the 800 ms wait after the wake: nothing is planned at 790 ms, and by 810
  // ms the keys are planned and pressed.
  advance(790ms);
  EXPECT_EQ(lock->keyPlanRequests, 0);
  advance(20ms);
  EXPECT_EQ(lock->keyPlanRequests, 1);
  EXPECT_THAT(lock->presses, ElementsAre(KeyPress{35, {}}, KeyPress{13, KeyModifiers::shift}, KeyPress{30, {}},
                                            KeyPress{control::kMacKeySpace, {}}, KeyPress{18, {}}, kReturn));
  EXPECT_THAT(sentTo(1), IsEmpty()) << "the answer waits for the verification";
  // The first verification read comes 250 ms after Return and finds the screen open.
  advance(250ms);
  EXPECT_THAT(sentTo(1), ElementsAre(state(false)));
  EXPECT_THAT(logLines, ElementsAre(std::string(kUnlockSucceededLog)));
  EXPECT_EQ(unlocker->attempts().failures(), 0);
  EXPECT_EQ(unlocker->lockedState(), false);
}

// Each row is one attempt from a fresh unlocker: how the fake behaves, and what the phone and the log get.
TEST_F(ScreenUnlockerTest, EveryEndingOfAnAttempt) {
  struct Row {
    const char* name;
    std::string password;
    std::function<void(ScreenUnlockerTest&)> arrange;
    // Presses the fake recorded, Return included; a press it refused is not among them.
    std::size_t presses;
    LockState answer;
    std::vector<std::string> log;
    std::int64_t failures;
  };
  const std::string failed(kUnlockFailedLog);
  const Row rows[] = {
      {"already open", "p", [](ScreenUnlockerTest& t) { t.lock->locked = false; }, 0,
       state(false, kUnlockAlreadyOpenText), {}, 0},
      {"a character the layout cannot type", "p\U0001F600", nullptr, 0, state(true, kUnlockUntypableText), {failed}, 1},
      {"a key that cannot be posted", "p1",
       [](ScreenUnlockerTest& t) { t.lock->pressResult = control::LockScreenPress::failed; }, 0,
       state(true, kUnlockPressFailedText), {failed}, 1},
      {"the locker lets go after two keys", "pW1",
       [](ScreenUnlockerTest& t) {
         // The hook changes the result after the second press, so the third is the first to be
         // refused and two stay recorded.
         t.lock->afterPress = [&t](std::size_t n) {
           if (n == 2) t.lock->pressResult = control::LockScreenPress::notAtLockScreen;
         };
       },
       2, state(true, kUnlockNotAtLockScreenText), {std::string(kUnlockNotAtLockScreenText), failed}, 1},
      {"the phone is removed after one key", "pW1",
       [](ScreenUnlockerTest& t) { t.lock->afterPress = [&t](std::size_t) { t.paired = false; }; }, 1,
       state(true, kUnlockInterruptedText), {failed}, 1},
      {"remote input goes off, the screen unlocked by hand meanwhile", "pW1",
       [](ScreenUnlockerTest& t) {
         // The attempt is cut short after one key, but as the screen is open by then it counts as
         // no failure and logs nothing.
         t.lock->afterPress = [&t](std::size_t) {
           t.inputAllowed = false;
           t.lock->locked = false;
         };
       },
       1, state(false, kUnlockInterruptedText), {}, 0},
      {"the lock screen goes before the last key", "pW1", [](ScreenUnlockerTest& t) { t.lock->unlockAfterPresses = 2; },
       2, state(false), {std::string(kUnlockSucceededLog)}, 0},
      {"still locked after every read", "pW1", nullptr, 4, state(true, kUnlockStillLockedText), {failed}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    lock = std::make_shared<fakes::FakeScreenLockControl>();
    lock->layout = {{"p", {{35, {}}}}, {"W", {{13, KeyModifiers::shift}}}, {"1", {{18, {}}}}};
    make(lock);
    sent.clear();
    logLines.clear();
    // Earlier rows clear these flags through their hooks, so they are set again before arrange
    // runs.
    inputAllowed = paired = true;
    if (row.arrange) row.arrange(*this);
    unlock(1, row.password);
    // Covers the longest row: 800 ms for the wake, 25 reads taking 6250 ms, and 100 ms to spare.
    advance(800ms + 25 * 250ms + 100ms);
    EXPECT_EQ(lock->presses.size(), row.presses);
    EXPECT_THAT(sentTo(1), ElementsAre(row.answer));
    EXPECT_EQ(logLines, row.log);
    EXPECT_EQ(unlocker->attempts().failures(), row.failures);
    EXPECT_FALSE(unlocker->attempts().running());
  }
}

TEST_F(ScreenUnlockerTest, VerificationReadsTwentyFiveTimesAQuarterSecondApart) {
  unlock(1, "p");
  advance(800ms);
  ASSERT_THAT(lock->presses, ElementsAre(KeyPress{35, {}}, kReturn));
  // Taken after Return, so reads made before or during the typing do not enter the count.
  const int readsBefore = lock->lockReads;
  advance(24 * 250ms);
  EXPECT_EQ(lock->lockReads - readsBefore, 24);
  EXPECT_THAT(sentTo(1), IsEmpty());
  advance(250ms);
  EXPECT_EQ(lock->lockReads - readsBefore, 25);
  EXPECT_THAT(sentTo(1), ElementsAre(state(true, kUnlockStillLockedText)));
  advance(5s);
  EXPECT_EQ(lock->lockReads - readsBefore, 25) << "no read after the last";
}

TEST_F(ScreenUnlockerTest, ASecondRequestDuringAnAttemptGetsNoReplyAndChangesNothing) {
  lock->unlockAfterPresses = 2;
  unlock(1, "p");
  // Had this request been taken up, key 18 would show among the presses. Its password is still
  // wiped, as unlock() checks.
  unlock(1, "1");
  EXPECT_THAT(sent, IsEmpty());
  advance(800ms + 250ms);
  EXPECT_THAT(lock->presses, ElementsAre(KeyPress{35, {}}, kReturn)) << "the first password, untouched";
  EXPECT_THAT(sentTo(1), ElementsAre(state(false)));
}

// Refusals answer the requesting client with the last state sent (locked when none was) and change nothing;
// the pause runs from the end of the last attempt and lengthens after three failures.
TEST_F(ScreenUnlockerTest, RefusalsAndPacing) {
  inputAllowed = false;
  unlock(1, "p");
  inputAllowed = true;
  unlock(1, std::string(257, 'p'));
  trusted = false;
  unlock(1, "p");
  trusted = true;
  EXPECT_THAT(sentTo(1), ElementsAre(state(true, kUnlockInputOffText), state(true, kUnlockInvalidPasswordText),
                                     state(true, kUnlockNotTrustedText)));
  // None of the three refusals got as far as waking the display, and none starts a pause: the
  // first attempt below follows at once.
  EXPECT_EQ(lock->wakes, 0);

  for (int failure = 1; failure <= 3; ++failure) {
    sent.clear();
    unlock(1, "p");
    advance(800ms + 25 * 250ms);
    ASSERT_THAT(sentTo(1), ElementsAre(state(true, kUnlockStillLockedText)));
    EXPECT_EQ(unlocker->attempts().failures(), failure);
    // Four seconds after the attempt ended is still inside the short pause. The refused request
    // does not restart it: one more second makes 5 s, and the next round is carried out.
    advance(4s);
    sent.clear();
    unlock(1, "p");
    EXPECT_THAT(sentTo(1), ElementsAre(state(true, failure < 3 ? kUnlockCooldownText : kUnlockLongCooldownText)));
    // After the third failure the wait is 4 s + 57 s = 61 s, long enough for the longer pause to
    // pass.
    advance(failure < 3 ? 1s : 57s);
  }
  sent.clear();
  unlock(1, "p");
  EXPECT_THAT(sentTo(1), IsEmpty()) << "61 s after the third failure: carried out";
  // Three failed attempts and the last one; the requests refused during a pause woke nothing.
  EXPECT_EQ(lock->wakes, 4);
}

TEST_F(ScreenUnlockerTest, ThePasswordReachesNoLogLineAndNoMessage) {
  const std::string password = "p1W";
  for (int i = 0; i < 2; ++i) {
    unlock(1, password);
    // The extra 5 s let the pause after a failure run out, so the next attempt is carried out
    // rather than refused.
    advance(800ms + 25 * 250ms + 5s);
  }
  // The fake's press count runs on across attempts, so the target is what it has so far plus p, 1,
  // W and Return.
  lock->unlockAfterPresses = lock->presses.size() + 4;
  unlock(1, password);
  advance(2s);
  // Success sets the count of two failures back to zero, which also shows that the third attempt
  // really ran.
  ASSERT_EQ(unlocker->attempts().failures(), 0);
  for (const auto& line : logLines) EXPECT_EQ(line.find(password), std::string::npos) << line;
  for (const auto& [to, state] : sent) EXPECT_EQ(state.message.value_or("").find(password), std::string::npos);
}

}  // namespace
}  // namespace velorine::server
