#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/executor.h"

namespace velorine::base {

// An executor for tests: nothing runs until the test drives it, and time only moves when the test
// advances it. All driving happens on the test's thread; work may be posted from any thread (a real queue
// of the code under test answering onto this one), which the driving thread then runs.
class ManualExecutor final : public Executor {
 public:
  ManualExecutor();

  void post(Task task) override;
  Timer postAfter(Clock::duration delay, Task task) override;
  Clock::time_point now() const override;
  bool isCurrent() const override { return running_; }

  // Runs every task that is due now, including tasks those tasks post for now. Returns how many ran.
  std::size_t runUntilIdle();
  // Moves virtual time forward by `delta`, running each task when its due time is reached, in order.
  std::size_t advance(Clock::duration delta);
  // Number of tasks waiting (cancelled timers excluded).
  std::size_t pending() const;

 protected:
  // Tests are single-threaded: a synchronous call simply runs the work, as the executor would.
  void runAndWait(const std::function<void()>& fn) override;

 private:
  struct Entry {
    Task task;
    std::shared_ptr<detail::TimerState> state;
  };
  bool runNextDue(Clock::time_point limit);

  // Guards the queue and the time, which other threads' posts read; never held while a task runs.
  mutable std::mutex mutex_;
  Clock::time_point now_;
  std::uint64_t sequence_ = 0;
  std::multimap<std::pair<Clock::time_point, std::uint64_t>, Entry> queue_;
  std::atomic<bool> running_ = false;
};

}  // namespace velorine::base
