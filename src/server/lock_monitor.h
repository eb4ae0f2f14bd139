#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/screen_unlocker.h"
#include "server/server_concern.h"
#include "server/server_context.h"

namespace velorine::control {
class ScreenLockControl;
}

namespace velorine::server {

// The computer's lock state as the client sees it, and unlocking it from the phone ("unlock"): the server's
// seat of the ScreenUnlocker, which watches the lock state while a client is connected (`lockState` at once
// and on every change) and types the phone's password onto the lock screen through the screen-lock control
// on the main thread.
//
// Server queue, like every concern; the watch begins with each client's hello and ends when it leaves. The
// pause between attempts and the failure count outlive a client and end with the server's run.
class LockMonitor final : public ServerConcern {
 public:
  // `screenLock` optional (every unlock is then answered as not supported); `isTrusted` whether input can
  // be injected at all.
  LockMonitor(ServerContext& server, std::shared_ptr<control::ScreenLockControl> screenLock,
              std::function<bool()> isTrusted);

  // The new client's watch.
  void start();
  // The client's request; `password` is wiped once taken.
  void handleUnlock(std::string& password);

  void clientLeft() override;
  void serverStopped() override;

 private:
  std::shared_ptr<ScreenUnlocker> makeUnlocker();
  ScreenUnlocker::Peer peer(ConnectionId id);

  ServerContext& server_;
  const std::shared_ptr<control::ScreenLockControl> screenLock_;  // optional
  const std::function<bool()> isTrusted_;
  std::shared_ptr<ScreenUnlocker> unlocker_;
};

}  // namespace velorine::server
