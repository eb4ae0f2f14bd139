// The lock state and remote unlock.
// Not built yet: these are the calls the rest of the server makes, and do nothing for now.

#include "server/lock_monitor.h"

#include <utility>

#include "base/thread_affinity.h"
#include "control/screen_lock_control.h"

namespace velorine::server {

LockMonitor::LockMonitor(ServerContext& server, std::shared_ptr<control::ScreenLockControl> screenLock)
    : server_(server), screenLock_(std::move(screenLock)) {}

void LockMonitor::start() {}
void LockMonitor::handleUnlock(const std::string& /*password*/) {}

void LockMonitor::clientLeft() {
  base::assertOnQueue(server_.queue());
  if (timer_) timer_->cancel();
  timer_.reset();
  locked_.reset();
}

}  // namespace velorine::server
