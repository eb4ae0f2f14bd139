#pragma once

// Listeners a test makes by hand: the factory records what each was made with and can refuse, and each
// listener becomes ready, fails or hands over a connection when the test says so. A recording advertiser
// goes with them.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "server/listener.h"
#include "server/service_advertiser.h"

namespace velorine::server::testing {

class ScriptedListener final : public Listener {
 public:
  ScriptedListener(base::Executor& queue, std::vector<protocol::Credential> credentials, std::uint16_t port)
      : credentials(std::move(credentials)), boundPort(port == 0 ? 40000 : port), queue_(queue) {}

  std::vector<protocol::Credential> credentials;
  std::uint16_t boundPort;
  bool started = false;
  bool cancelled = false;

  // ---- what the test does (each report arrives on the queue, as a real listener's would) ----
  void becomeReady() {
    deliver([](Handlers& h) {
      if (h.ready) h.ready();
    });
  }
  void fail(protocol::NetworkError error) {
    deliver([error = std::move(error)](Handlers& h) {
      if (h.failed) h.failed(error);
    });
  }

  // ---- Listener ----
  void start(Handlers handlers) override {
    started = true;
    handlers_ = std::move(handlers);
  }
  void cancel() override {
    cancelled = true;
    handlers_ = {};
  }
  std::uint16_t port() const override { return boundPort; }

 private:
  template <class F>
  void deliver(F report) {
    queue_.post([this, report = std::move(report)]() mutable { report(handlers_); });
  }

  base::Executor& queue_;
  Handlers handlers_;
};

class ScriptedListenerFactory {
 public:
  explicit ScriptedListenerFactory(base::Executor& queue) : queue_(queue) {}

  // Every listener made, in order; the last one is the newest.
  std::vector<std::shared_ptr<ScriptedListener>> made;
  // Errors the next calls give instead of a listener, first one first.
  std::deque<protocol::NetworkError> refusals;
  int calls = 0;

  ListenerFactory factory() {
    return [this](const std::vector<protocol::Credential>& credentials, std::uint16_t port)
               -> base::Expected<std::shared_ptr<Listener>, protocol::NetworkError> {
      ++calls;
      if (!refusals.empty()) {
        auto error = std::move(refusals.front());
        refusals.pop_front();
        return base::Unexpected{std::move(error)};
      }
      made.push_back(std::make_shared<ScriptedListener>(queue_, credentials, port));
      return std::shared_ptr<Listener>(made.back());
    };
  }
  std::shared_ptr<ScriptedListener> newest() const { return made.empty() ? nullptr : made.back(); }

 private:
  base::Executor& queue_;
};

class RecordingAdvertiser final : public ServiceAdvertiser {
 public:
  struct Log {
    std::vector<std::optional<ServiceDescription>> calls;  // a start's service, or nothing for a stop
    EventHandler handler;
    int made = 0;
  };
  explicit RecordingAdvertiser(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  void start(ServiceDescription service) override { log_->calls.emplace_back(std::move(service)); }
  void stop() override { log_->calls.emplace_back(std::nullopt); }

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace velorine::server::testing
