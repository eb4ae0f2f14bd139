#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "base/expected.h"
#include "control/key_plan.h"
#include "control/screen_lock_control.h"
#include "platform/x11/x11_error.h"
#include "platform/x11_input/keyboard_layout.h"

namespace velorine::platform {

// The lock screen of an X11 desktop, for typing the phone's password into it.
//
// The lock state is the session's (logind's LockedHint, which the desktop's screen locker keeps), read
// through the function given. An X screen locker takes the whole keyboard with a grab while it shows, and
// synthetic keys (XTest) go to whoever holds the keyboard: with no locker holding it they would reach the
// focused window. So every stroke first checks, with the server grabbed so that nothing can change in
// between, that another client holds the keyboard (our own attempt to grab it answers AlreadyGrabbed), and
// is posted only then; a lock state that is out of date can thus never type a password into an ordinary
// window.
//
// Keys are planned from the keyboard map and lock state in force (xkbcommon): the characters each key types
// plainly, with Shift, with AltGr (the third level, what Option selects on the phone's keyboard) and with
// both; a dead key's character is typed as the dead key followed by Space, composed as the locale's compose
// table does it (xkbcommon-compose), since that is how a locker reading keys with xkbcommon or Xlib sees it.
//
// Main thread (`main`); `press` checks that it runs there. It keeps a connection of its own and nothing of a
// password.
class X11ScreenLock final : public control::ScreenLockControl {
 public:
  // `display` as xcb_connect takes it (empty: $DISPLAY); `isLocked` answers whether the session is locked.
  // The reason when there is no X server or it lacks XTest or XKB.
  static base::Expected<std::unique_ptr<X11ScreenLock>, x11::X11Error> connect(const std::string& display,
                                                                             std::shared_ptr<base::Executor> main,
                                                                             std::function<bool()> isLocked);
  ~X11ScreenLock() override;
  X11ScreenLock(const X11ScreenLock&) = delete;
  X11ScreenLock& operator=(const X11ScreenLock&) = delete;

  bool isLocked() const override;
  // Resets the screen saver and, where the server has DPMS, turns the displays on.
  void wake() override;
  std::vector<control::KeyPlanEntry> keyPlan(std::string_view password) override;
  control::LockScreenPress press(const control::KeyPress& press) override;

 private:
  struct State;
  explicit X11ScreenLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The character map of the keymap these names compile to, in its first group with no lock on, dead keys
// composed with `composeLocale`'s table (none found: dead keys type nothing). Nothing when the names do not
// compile. What the lock screen's key plan is made from, without an X server.
std::optional<control::CharacterMap> characterMapFromNames(const XkbRuleNames& names, const std::string& composeLocale);

}  // namespace velorine::platform
