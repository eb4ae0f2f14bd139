#pragma once

#include <functional>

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

}  // namespace velorine::control
