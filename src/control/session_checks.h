#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/executor.h"

namespace velorine::control {

// What is known of a lock. Unknown (no bus, no login manager, no session) is never taken for unlocked: a
// guard that needs an unlocked desktop refuses it, and a lock that must happen is still asked for.
enum class LockState { unknown, unlocked, locked };

// The desktop session this program runs in and the power of its displays, as the lock, sleep and session
// questions of many services need them. Any thread may call. The questions answer from what the adapter last
// heard from the system and never wait; the requests are carried out on the adapter's own thread, so no
// caller ever waits on the system either.
class SessionControl {
 public:
  virtual ~SessionControl() = default;

  // The session's screen: locked or unlocked, unknown without a session.
  virtual LockState screenLock() = 0;
  // The guard of typing that must only reach an unlocked desktop: unlocked only when the session belongs to
  // this user, is the active one of its seat, has finished logging in and is not locked; locked when any of
  // that fails; unknown without a session.
  virtual LockState sessionLock() = 0;
  // Asks for the session to be locked now; when that cannot even be asked for, puts the displays to sleep
  // instead. Returns at once.
  virtual void lockScreen() = 0;
  // Asks the system to suspend; `completion`, when given, learns whether the request was accepted. It runs on
  // the adapter's thread, possibly before this returns.
  virtual void sleepSystem(std::function<void(bool)> completion) = 0;
  // Turns the displays off. `completion`, when given, learns whether that worked; it runs on the adapter's
  // thread, possibly before this returns.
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
