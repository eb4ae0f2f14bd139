#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/executor.h"

namespace velorine::control {

// The desktop session this program runs in and the power of its displays, as the lock, sleep and session
// questions of many services need them. Holds no state of its own that callers see; any thread may call.
class SessionControl {
 public:
  virtual ~SessionControl() = default;

  // Whether the session's screen is locked. No session: false.
  virtual bool screenIsLocked() = 0;
  // Whether the session belongs to this user, is the active one of its seat, has finished logging in and is
  // not locked; the guard of typing that must only reach an unlocked desktop. No session: false.
  virtual bool sessionIsActiveAndUnlocked() = 0;
  // Locks the session at once; when that cannot even be asked for, puts the displays to sleep instead.
  virtual void lockScreen() = 0;
  // Asks the system to suspend; true when the request was accepted.
  virtual bool sleepSystem() = 0;
  // Turns the displays off. `completion`, when given, learns whether that worked; it may run before this
  // returns, on the calling thread.
  virtual void sleepDisplays(std::function<void(bool)> completion) = 0;
};

// What the phone's user reads when a lock was asked for but never showed.
inline constexpr std::string_view kLockNotConfirmedText =
    "Kilit komutu gönderildi ancak Mac’in kilitlendiği doğrulanamadı.";
// What the log says after the phone went and the session was locked.
inline constexpr std::string_view kLockedAfterDisconnectText = "iPhone bağlantısı koptu. Mac kilitlendi.";
inline constexpr std::string_view kDisplaySleepDoneText = "Ekranı uyutma komutu tamamlandı.";
inline constexpr std::string_view kDisplaySleepFailedText = "Ekranı uyutma komutu başarısız oldu.";

// Confirms a lock that was just asked for: asks `isLocked` at once and then every 0.1 s, at most 11 times in
// all (about 1 s). `done` runs on `queue` with nothing when a check saw the lock, else with
// kLockNotConfirmedText. Every check runs on `queue`.
void verifyLock(base::Executor& queue, std::function<bool()> isLocked,
                std::function<void(std::optional<std::string>)> done);

// verifyLock, then `report` once on `queue`: the failure text, or kLockedAfterDisconnectText.
void verifyLockAfterDisconnect(base::Executor& queue, std::function<bool()> isLocked,
                               std::function<void(const std::string&)> report);

// The log line for the display sleep that followed a disconnect.
void displaySleepMessage(bool success, const std::function<void(const std::string&)>& report);

}  // namespace velorine::control
