#pragma once

#include <memory>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/executor.h"

namespace velorine::base {

// One thread running one asio io_context. Everything posted runs in order on that thread; sockets, TLS
// streams and timers that belong to the queue are created on `context()`. A task must not throw: one that
// does stops the process with the queue's label on stderr (`sync` passes its function's exception to the
// caller instead).
class SerialQueue final : public Executor {
 public:
  explicit SerialQueue(std::string label);
  // Stops the thread; work still queued is dropped. It may be called from a task of the queue itself (the
  // last owner letting go inside a callback): the thread then finishes that task and ends on its own.
  ~SerialQueue() override;

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return state_->label; }
  asio::io_context& context() { return state_->context; }

  void post(Task task) override;
  Timer postAfter(Clock::duration delay, Task task) override;
  Clock::time_point now() const override { return Clock::now(); }
  bool isCurrent() const override;

  // The queue the calling thread runs, or nullptr.
  static SerialQueue* current();

  // Waits, at most `limit`, until every queue thread that was left to end on its own (its queue destroyed
  // by one of its tasks) has finished that task and let go of what the queue held. The process calls it
  // before it exits, so that no such thread still frees library state (OpenSSL's, say) while the exit
  // handlers tear that library down. True when none is left.
  static bool awaitDetachedThreads(Clock::duration limit);

 protected:
  void runAndWait(const std::function<void()>& fn) override;

 private:
  // Shared with the thread, so that a queue destroyed by one of its own tasks keeps its io_context alive
  // until run() has returned.
  struct State {
    explicit State(std::string name) : label(std::move(name)) {}
    std::string label;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(context)};
    bool detached = false;  // written and read on the queue's own thread only
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace velorine::base
