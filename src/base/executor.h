#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace velorine::base {

// Every interval in the program is measured on the monotonic clock; executors may replace it by a virtual
// one in tests.
using Clock = std::chrono::steady_clock;
using Task = std::function<void()>;

namespace detail {
struct TimerState {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> fired{false};
};
}  // namespace detail

// A handle to a task posted with a delay. Cancelling is idempotent and safe from any thread; a task that
// has already started running is not interrupted. An empty handle cancels nothing.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}

  void cancel() {
    if (state_) state_->cancelled = true;
  }
  // True while the task is still waiting to run.
  bool pending() const { return state_ && !state_->cancelled && !state_->fired; }

 private:
  std::shared_ptr<detail::TimerState> state_;
};

// Where work runs: a serial queue in the program, a manual executor with virtual time in tests.
class Executor {
 public:
  virtual ~Executor() = default;

  virtual void post(Task task) = 0;
  virtual Timer postAfter(Clock::duration delay, Task task) = 0;
  virtual Clock::time_point now() const = 0;
  // True when the calling code runs on this executor.
  virtual bool isCurrent() const = 0;

  // Runs `fn` on this executor and waits for its result (or exception). Calling it from the executor's
  // own thread would deadlock, so it throws std::logic_error instead.
  template <class F>
  auto sync(F&& fn) -> std::invoke_result_t<F&> {
    if (isCurrent()) throw std::logic_error("synchronous call onto the executor's own queue");
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto result = task.get_future();
    runAndWait([&task] { task(); });
    return result.get();
  }

 protected:
  // Runs `fn` on the executor and returns once it has run.
  virtual void runAndWait(const std::function<void()>& fn) = 0;
};

}  // namespace velorine::base
