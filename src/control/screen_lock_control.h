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

// The server's access to the lock screen; every operation runs on the main thread. The password passes
// through only as an argument: implementations neither keep nor log it. (Whether the session is unlocked,
// which guarded typing asks on the server queue, is control::SessionControl's: any thread may call it.)
class ScreenLockControl {
 public:
  virtual ~ScreenLockControl() = default;

  virtual bool isLocked() const = 0;
  // Declares user activity so that a sleeping display wakes and shows the lock screen.
  virtual void wake() = 0;
  // One entry per character of the password, in order. Posts nothing.
  virtual std::vector<KeyPlanEntry> keyPlan(std::string_view password) = 0;
  // Posts the key down and up to the lock screen only; false when it is not locked or an event fails.
  virtual bool press(const KeyPress& press) = 0;
};

}  // namespace velorine::control
