/*
 * Checks how a lock command is confirmed by polling, and how the outcome is put into words. A
 * manual executor supplies the clock and runs the checks, so a test can stop a millisecond before
 * a check is due. DelayedLock plays the screen and notes when it was asked; the answers are
 * collected to show that there is just one. The display sleep message needs no executor, because
 * it reports during the call.
 */
#include "control/session_checks.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/manual_executor.h"

namespace velorine::control {
namespace {

using namespace std::chrono_literals;

// A lock that shows `after` the start (never when absent), counting the checks and when they happened.
struct DelayedLock {
  DelayedLock(base::ManualExecutor& q, std::optional<base::Clock::duration> a) : queue(q), after(a) {}

  // Must stay declared before `start`, whose initializer reads this queue; members are initialized
  // in declaration order.
  base::ManualExecutor& queue;
  std::optional<base::Clock::duration> after;
  base::Clock::time_point start = queue.now();
  std::vector<base::Clock::duration> checks;

  // The returned function points back to this object, so the lock must outlive the checks still
  // queued.
  std::function<bool()> isLocked() {
    return [this] {
      checks.push_back(queue.now() - start);
      // A lock due at exactly this moment counts as shown, so a delay of 0 ms holds from the first
      // check on.
      return after && queue.now() - start >= *after;
    };
  }
};

TEST(VerifyLock, ALockThatShowsAfter350MillisecondsIsConfirmedAtTheFifthCheck) {
  base::ManualExecutor queue;
  DelayedLock lock{queue, 350ms};
  std::vector<std::optional<std::string>> answers;
  verifyLock(queue, lock.isLocked(), [&](std::optional<std::string> failure) { answers.push_back(failure); });

  // The checks at 0, 100, 200 and 300 ms come before the lock shows at 350, so the next
  // millisecond brings the fifth check and the answer.
  queue.advance(399ms);
  EXPECT_TRUE(answers.empty());
  queue.advance(1ms);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::nullopt);
  EXPECT_EQ(lock.checks, (std::vector<base::Clock::duration>{0ms, 100ms, 200ms, 300ms, 400ms}));
  // Once answered, the polling must stop: more time adds no check and leaves nothing queued.
  queue.advance(2s);
  EXPECT_EQ(lock.checks.size(), 5u);
  EXPECT_EQ(queue.pending(), 0u);
}

TEST(VerifyLock, ALockThatNeverShowsFailsAfterElevenChecksWithTheText) {
  base::ManualExecutor queue;
  DelayedLock lock{queue, std::nullopt};
  std::vector<std::optional<std::string>> answers;
  verifyLock(queue, lock.isLocked(), [&](std::optional<std::string> failure) { answers.push_back(failure); });

  // Checks run from 0 to 1000 ms in steps of 100, which makes eleven; the failure is given by the
  // last one, not earlier.
  queue.advance(999ms);
  EXPECT_TRUE(answers.empty());
  queue.advance(1ms);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "Kilit komutu gönderildi ancak Mac\u2019in kilitlendiği doğrulanamadı.");
  EXPECT_EQ(lock.checks.size(), 11u);
  EXPECT_EQ(lock.checks.back(), 1000ms);
  EXPECT_EQ(queue.pending(), 0u);
}

TEST(VerifyLock, ALockInPlaceIsConfirmedByTheFirstCheckOnTheQueue) {
  base::ManualExecutor queue;
  DelayedLock lock{queue, 0ms};
  int answers = 0;
  verifyLock(queue, lock.isLocked(), [&](const std::optional<std::string>& failure) {
    EXPECT_TRUE(queue.isCurrent());
    EXPECT_EQ(failure, std::nullopt);
    ++answers;
  });
  EXPECT_EQ(answers, 0);  // nothing runs on the caller's stack
  queue.runUntilIdle();
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(lock.checks.size(), 1u);
}

TEST(VerifyLock, AfterADisconnectTheReportSaysWhetherTheMacLocked) {
  for (const bool locks : {true, false}) {
    base::ManualExecutor queue;
    // A lock after 150 ms is found by the check at 200 ms; without a delay the checks run out.
    DelayedLock lock(queue, locks ? std::optional<base::Clock::duration>(150ms) : std::nullopt);
    std::vector<std::string> reports;
    verifyLockAfterDisconnect(queue, lock.isLocked(), [&](const std::string& text) { reports.push_back(text); });
    // Goes well past the last possible check, so a second report would be caught as well.
    queue.advance(5s);
    EXPECT_EQ(reports, std::vector<std::string>{locks ? "iPhone bağlantısı koptu. Mac kilitlendi."
                                                      : std::string(kLockNotConfirmedText)});
  }
}

TEST(DisplaySleepMessage, ReportsOnceWithTheOutcome) {
  std::vector<std::string> reports;
  displaySleepMessage(true, [&](const std::string& text) { reports.push_back(text); });
  displaySleepMessage(false, [&](const std::string& text) { reports.push_back(text); });
  EXPECT_EQ(reports, (std::vector<std::string>{"Ekranı uyutma komutu tamamlandı.",
                                               "Ekranı uyutma komutu başarısız oldu."}));
}

}  // namespace
}  // namespace velorine::control
