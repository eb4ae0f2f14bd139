#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "control/session_checks.h"

namespace velorine::platform {

// The lock, sleep and session questions answered by systemd-logind over the system bus (sd-bus): the
// session is this process's own, else its user's display session (a host started outside the desktop
// session, as a user service, still finds the desktop). Locked is the session's LockedHint, which the
// desktop's screen locker keeps; locking is Session.Lock, which that locker answers; sleep is Suspend.
// Display sleep is given as a function, since it belongs to the display server. Any thread may call: one
// connection is shared under a lock, and made again after it broke.
class LogindSessionControl final : public control::SessionControl {
 public:
  // `busAddress` empty: the system bus. `turnDisplaysOff` answers whether the displays went off.
  LogindSessionControl(std::string busAddress, std::function<bool()> turnDisplaysOff);
  ~LogindSessionControl() override;

  bool screenIsLocked() override;
  bool sessionIsActiveAndUnlocked() override;
  void lockScreen() override;
  bool sleepSystem() override;
  void sleepDisplays(std::function<void(bool)> completion) override;

 private:
  struct Bus;
  // The open connection, made now when there is none; null when the bus cannot be reached. Lock held.
  Bus* bus();
  // The object path of the session the questions are about. Lock held.
  std::optional<std::string> sessionPath(Bus& bus);

  const std::string busAddress_;
  const std::function<bool()> turnDisplaysOff_;
  std::mutex mutex_;
  std::unique_ptr<Bus> bus_;
};

}  // namespace velorine::platform
