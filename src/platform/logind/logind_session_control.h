#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/serial_queue.h"
#include "control/session_control.h"

namespace velorine::platform {

// The lock, sleep and session questions answered by systemd-logind over the system bus (sd-bus): the
// session is this process's own, else its user's display session (a host started outside the desktop
// session, as a user service, still finds the desktop). Locked is the session's LockedHint, which the
// desktop's screen locker keeps; locking is Session.Lock, which that locker answers; sleep is Suspend.
// Display sleep is given as a function, since it belongs to the display server.
//
// The questions are asked on the server queue before every typed chunk, so they must never wait on the bus.
// The adapter therefore keeps a snapshot of the session on a queue of its own ("dev.velorine.session"): it
// reads the session once connected and again whenever logind says something changed (PropertiesChanged of
// its objects, a session coming or going, logind itself restarting). The questions read that snapshot; the
// requests (lock, suspend, display sleep) run on that queue too. Without a bus or a session the snapshot is
// unknown; a bus that cannot be reached or that broke is tried again every few seconds.
class LogindSessionControl final : public control::SessionControl {
 public:
  // `busAddress` empty: the system bus. `turnDisplaysOff` answers whether the displays went off; it runs on
  // the adapter's queue.
  LogindSessionControl(std::string busAddress, std::function<bool()> turnDisplaysOff);
  // Closes the connection on its queue and ends the queue; a request still queued is dropped.
  ~LogindSessionControl() override;

  LogindSessionControl(const LogindSessionControl&) = delete;
  LogindSessionControl& operator=(const LogindSessionControl&) = delete;

  control::LockState screenLock() override;
  control::LockState sessionLock() override;
  void lockScreen() override;
  void sleepSystem(std::function<void(bool)> completion) override;
  void sleepDisplays(std::function<void(bool)> completion) override;

  // Reads the session again now and returns once the snapshot holds the answer (or the connection was tried
  // and failed). Not from the adapter's own queue. For tests, whose mock changes things logind would announce
  // but the mock does not (who owns a process).
  void refresh();

 private:
  struct Watcher;

  const std::function<bool()> turnDisplaysOff_;
  std::atomic<control::LockState> screenLock_{control::LockState::unknown};
  std::atomic<control::LockState> sessionLock_{control::LockState::unknown};
  std::shared_ptr<base::SerialQueue> queue_;
  std::shared_ptr<Watcher> watcher_;  // lives on queue_
};

}  // namespace velorine::platform
