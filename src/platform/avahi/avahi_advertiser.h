#pragma once

#include <memory>

#include "base/executor.h"
#include "server/service_advertiser.h"

namespace velorine::platform {

// DNS-SD through the Avahi daemon, on a thread of Avahi's own (its threaded poll). When no daemon runs,
// the client waits for one and announces the service as soon as it appears; when another host has the
// name, the next free one ("Name #2") is taken and reported. Call start and stop on `events`'s thread,
// the thread the handler is called on, so that nothing from before a stop is delivered after it.
class AvahiAdvertiser final : public server::ServiceAdvertiser {
 public:
  AvahiAdvertiser(base::Executor& events, EventHandler handler);
  ~AvahiAdvertiser() override;

  void start(server::ServiceDescription service) override;
  void stop() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velorine::platform
