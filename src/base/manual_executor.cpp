/*
 * Runs queued tasks on the driving thread in order of due time, then of posting, against a clock
 * that moves only when driven. Both driving calls loop over one step that takes the earliest due
 * entry, moves the clock to it and runs it.
 */
#include "base/manual_executor.h"

namespace velorine::base {

// Virtual time starts at an arbitrary but fixed point so that runs are repeatable.
ManualExecutor::ManualExecutor() : now_(Clock::time_point(std::chrono::hours(1))) {}

Clock::time_point ManualExecutor::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualExecutor::post(Task task) {
  std::lock_guard lock(mutex_);
  // The sequence number makes tasks with equal due times run in the order they were posted.
  queue_.emplace(std::make_pair(now_, sequence_++), Entry{std::move(task), nullptr});
}

Timer ManualExecutor::postAfter(Clock::duration delay, Task task) {
  auto state = std::make_shared<detail::TimerState>();
  if (delay < Clock::duration::zero()) delay = Clock::duration::zero();
  std::lock_guard lock(mutex_);
  queue_.emplace(std::make_pair(now_ + delay, sequence_++), Entry{std::move(task), state});
  return Timer(state);
}

bool ManualExecutor::runNextDue(Clock::time_point limit) {
  for (;;) {
    Entry entry;
    {
      // The lock ends before the task runs, since a task may itself post or ask for the time.
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return false;
      auto it = queue_.begin();
      if (it->first.first > limit) return false;
      entry = std::move(it->second);
      // An entry posted from another thread just before the clock jumped can be overdue; the
      // maximum keeps time from running backwards.
      now_ = std::max(now_, it->first.first);
      queue_.erase(it);
    }
    if (entry.state) {
      // A cancelled entry is dropped here and not counted as run.
      if (entry.state->cancelled) continue;
      entry.state->fired = true;
    }
    // Restoring the old value keeps isCurrent() true for an outer task that drives the executor
    // itself.
    bool wasRunning = running_;
    running_ = true;
    entry.task();
    running_ = wasRunning;
    return true;
  }
}

std::size_t ManualExecutor::runUntilIdle() {
  std::size_t count = 0;
  while (runNextDue(now())) ++count;
  return count;
}

std::size_t ManualExecutor::advance(Clock::duration delta) {
  const auto target = now() + delta;
  std::size_t count = 0;
  while (runNextDue(target)) ++count;
  std::lock_guard lock(mutex_);
  now_ = target;
  return count;
}

std::size_t ManualExecutor::pending() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, entry] : queue_) {
    if (!entry.state || !entry.state->cancelled) ++count;
  }
  return count;
}

void ManualExecutor::runAndWait(const std::function<void()>& fn) {
  // Runs at once, ahead of tasks already queued; the flag makes a nested sync() throw.
  bool wasRunning = running_;
  running_ = true;
  fn();
  running_ = wasRunning;
}

}  // namespace velorine::base
