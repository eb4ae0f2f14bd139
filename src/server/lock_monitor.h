#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "server/server_concern.h"
#include "server/server_context.h"

namespace velorine::control {
class ScreenLockControl;
}

namespace velorine::server {

// The computer's lock state as the client sees it, and unlocking it from the phone ("unlock").
//
// Will own: the timer that watches the lock state while a client is connected, the last state the phone
// was told (`lockState`), and typing a password onto the lock screen through the screen-lock control on
// the main thread, asked with the server's hop. Not built yet: starting the watch and unlocking do nothing.
//
// Server queue, like every concern; the watch begins with each client's hello and ends when it leaves.
class LockMonitor final : public ServerConcern {
 public:
  LockMonitor(ServerContext& server, std::shared_ptr<control::ScreenLockControl> screenLock);

  // The new client's watch.
  void start();
  void handleUnlock(const std::string& password);

  void clientLeft() override;
  void serverStopped() override {}

 private:
  ServerContext& server_;
  const std::shared_ptr<control::ScreenLockControl> screenLock_;  // optional
  std::optional<base::Timer> timer_;
  std::optional<bool> locked_;  // what the client was last told
};

}  // namespace velorine::server
