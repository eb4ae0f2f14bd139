#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/input_payloads.h"

namespace velorine::control {

// One key stroke on the lock screen: a Mac virtual key code with the modifiers held for it.
struct KeyPress {
  std::uint16_t code = 0;
  protocol::KeyModifiers modifiers;
  friend bool operator==(const KeyPress&, const KeyPress&) = default;
};

// How to type one user-perceived character of a password: the strokes, or nothing when the current
// layout cannot produce it.
struct KeyPlanEntry {
  std::string character;  // UTF-8
  std::optional<std::vector<KeyPress>> presses;
  friend bool operator==(const KeyPlanEntry&, const KeyPlanEntry&) = default;
};

// What became of one key stroke meant for the lock screen.
enum class LockScreenPress : std::uint8_t {
  // Both of its events went to the lock screen.
  posted,
  // Nothing was posted: the session is not locked, or no other program holds the keyboard. Synthetic keys go
  // to whoever has the keyboard, so without a locker holding it they could land in an ordinary window.
  notAtLockScreen,
  // Nothing was posted: the events could not be made or sent.
  failed,
};

// The server's access to the lock screen; every operation runs on the main thread. The password passes
// through only as an argument: implementations neither keep nor log it. (Whether the session is unlocked,
// which guarded typing asks on the server queue, is control::SessionControl's: any thread may call it.)
class ScreenLockControl {
 public:
  virtual ~ScreenLockControl() = default;

  virtual bool isLocked() const = 0;
  // Wakes a blanked or powered-down display so that the lock screen shows and takes keys.
  virtual void wake() = 0;
  // One entry per user-perceived character of the password, in order, for the keyboard layout in force.
  // Posts nothing. The entries hold the password: the caller wipes them (wipeKeyPlan) when done.
  virtual std::vector<KeyPlanEntry> keyPlan(std::string_view password) = 0;
  // Posts the key down and up to the lock screen only, after checking, for this very stroke, that the
  // session is locked and the locker holds the keyboard.
  virtual LockScreenPress press(const KeyPress& press) = 0;
};

}  // namespace velorine::control
