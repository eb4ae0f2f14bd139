#include "base/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace velorine::base {
namespace {
thread_local SerialQueue* currentQueue = nullptr;

// Linux limits thread names to 15 bytes; the role after the last dot is the telling part of a label.
std::string threadName(const std::string& label) {
  auto dot = label.rfind('.');
  std::string name = dot == std::string::npos ? label : label.substr(dot + 1);
  return name.substr(0, 15);
}

// No path that input reaches throws, so an exception out of a task is a fault of ours, and the task's owner
// may be left half-changed: stop with the queue's name rather than run on.
[[noreturn]] void taskThrew(const std::string& label, const char* what) {
  std::fprintf(stderr, "velorine: a task on %s threw (%s); stopping\n", label.c_str(), what);
  std::fflush(stderr);
  std::abort();
}

// The queue threads that were detached and have not finished yet.
struct DetachedThreads {
  std::mutex lock;
  std::condition_variable ended;
  int running = 0;
};
DetachedThreads& detachedThreads() {
  static auto* threads = new DetachedThreads;  // never destroyed: detached threads may outlive statics
  return *threads;
}
}  // namespace

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {
  thread_ = std::thread([this, state = state_]() mutable {
    currentQueue = this;
    pthread_setname_np(pthread_self(), threadName(state->label).c_str());
    try {
      state->context.run();
    } catch (const std::exception& error) {
      taskThrew(state->label, error.what());
    } catch (...) {
      taskThrew(state->label, "not a std::exception");
    }
    currentQueue = nullptr;
    if (!state->detached) return;
    state.reset();  // the io_context and whatever its handlers still hold go now, before the count drops
    auto& threads = detachedThreads();
    std::lock_guard hold(threads.lock);
    --threads.running;
    threads.ended.notify_all();
  });
}

SerialQueue::~SerialQueue() {
  state_->work.reset();
  state_->context.stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed by one of its own tasks: the thread keeps the state alive and ends when run() returns.
    currentQueue = nullptr;
    state_->detached = true;
    {
      auto& threads = detachedThreads();
      std::lock_guard hold(threads.lock);
      ++threads.running;
    }
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::post(Task task) { asio::post(state_->context, std::move(task)); }

Timer SerialQueue::postAfter(Clock::duration delay, Task task) {
  auto state = std::make_shared<detail::TimerState>();
  auto timer = std::make_shared<asio::steady_timer>(state_->context, delay);
  // A cancelled timer still wakes once at its due time and then does nothing: cancelling may happen on
  // any thread, and asio timers may only be touched on their own queue.
  timer->async_wait([state, timer, task = std::move(task)](const std::error_code& error) {
    if (error || state->cancelled) return;
    state->fired = true;
    task();
  });
  return Timer(state);
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

SerialQueue* SerialQueue::current() { return currentQueue; }

bool SerialQueue::awaitDetachedThreads(Clock::duration limit) {
  auto& threads = detachedThreads();
  std::unique_lock hold(threads.lock);
  return threads.ended.wait_for(hold, limit, [&] { return threads.running == 0; });
}

void SerialQueue::runAndWait(const std::function<void()>& fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(state_->context, [&] {
    fn();
    done.set_value();
  });
  finished.wait();
}

}  // namespace velorine::base
