#pragma once

#include <memory>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/executor.h"

namespace velorine::base {

// One thread running one asio io_context. Everything posted runs in order on that thread; sockets, TLS
// streams and timers that belong to the queue are created on `context()`.
class SerialQueue final : public Executor {
 public:
  explicit SerialQueue(std::string label);
  // Stops the thread; work still queued is dropped.
  ~SerialQueue() override;

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  asio::io_context& context() { return context_; }

  void post(Task task) override;
  Timer postAfter(Clock::duration delay, Task task) override;
  Clock::time_point now() const override { return Clock::now(); }
  bool isCurrent() const override;

  // The queue the calling thread runs, or nullptr.
  static SerialQueue* current();

 protected:
  void runAndWait(const std::function<void()>& fn) override;

 private:
  std::string label_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace velorine::base
