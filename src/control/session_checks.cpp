/*
 * Polls a lock query on an executor until it says yes or the rechecks run out, then hands the
 * outcome to a callback. The disconnect variant wraps that callback so that either outcome becomes
 * one text for the log, while the display sleep helper picks its text directly, without waiting or
 * posting.
 */
#include "control/session_checks.h"

#include <chrono>
#include <memory>
#include <utility>

namespace velorine::control {
namespace {

using namespace std::chrono_literals;

constexpr auto kLockCheckInterval = 100ms;
constexpr int kLockRechecks = 10;

struct LockCheck {
  base::Executor& queue;
  std::function<bool()> isLocked;
  std::function<void(std::optional<std::string>)> done;
  int rechecksLeft = kLockRechecks;

  // Each check schedules the next itself, so the pauses never overlap and the object lives exactly as long
  // as the checks do.
  static void run(std::shared_ptr<LockCheck> self) {
    if (self->isLocked()) {
      self->done(std::nullopt);
      return;
    }
    // The count is tested before it is lowered: starting at 10, ten failed checks each schedule
    // another, and the eleventh finds 0 and gives up.
    if (self->rechecksLeft-- == 0) {
      self->done(std::string(kLockNotConfirmedText));
      return;
    }
    // Taken out first, since the capture below moves `self` away and leaves it empty.
    auto& queue = self->queue;
    queue.postAfter(kLockCheckInterval, [self = std::move(self)]() mutable { run(std::move(self)); });
  }
};

}  // namespace

void verifyLock(base::Executor& queue, std::function<bool()> isLocked,
                std::function<void(std::optional<std::string>)> done) {
  auto check = std::make_shared<LockCheck>(LockCheck{queue, std::move(isLocked), std::move(done)});
  queue.post([check = std::move(check)]() mutable { LockCheck::run(std::move(check)); });
}

void verifyLockAfterDisconnect(base::Executor& queue, std::function<bool()> isLocked,
                               std::function<void(const std::string&)> report) {
  verifyLock(queue, std::move(isLocked), [report = std::move(report)](std::optional<std::string> failure) {
    report(failure ? *failure : std::string(kLockedAfterDisconnectText));
  });
}

void displaySleepMessage(bool success, const std::function<void(const std::string&)>& report) {
  report(std::string(success ? kDisplaySleepDoneText : kDisplaySleepFailedText));
}

}  // namespace velorine::control
