#pragma once

// A ScreenLockControl with a lock state the test sets, a key plan from a per-character table, and a record
// of every key press posted. Typing the whole password through press() may unlock the screen when the test
// asks for it, so an unlock sequence can be driven end to end.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "control/screen_lock_control.h"

namespace velorine::fakes {

class FakeScreenLockControl final : public control::ScreenLockControl {
 public:
  bool locked = true;
  int wakes = 0;
  // Key strokes per user-perceived character (UTF-8); a character missing here cannot be typed.
  std::map<std::string, std::vector<control::KeyPress>, std::less<>> layout;
  // What press() answers while the screen is locked; only `posted` records the stroke.
  control::LockScreenPress pressResult = control::LockScreenPress::posted;
  // Unlocks the screen once this many presses have been posted (0: never).
  std::size_t unlockAfterPresses = 0;
  // Called after each posted press, with the number posted so far (a locker letting go, a lock by hand...).
  std::function<void(std::size_t)> afterPress;

  std::vector<control::KeyPress> presses;
  int keyPlanRequests = 0;
  int lockReads = 0;

  bool isLocked() const override {
    ++const_cast<FakeScreenLockControl*>(this)->lockReads;
    return locked;
  }
  void wake() override { ++wakes; }

  std::vector<control::KeyPlanEntry> keyPlan(std::string_view password) override {
    ++keyPlanRequests;
    std::vector<control::KeyPlanEntry> plan;
    for (const auto character : base::graphemes(password)) {
      const auto it = layout.find(character);
      plan.push_back({std::string(character), it == layout.end() ? std::nullopt : std::optional(it->second)});
    }
    return plan;
  }

  control::LockScreenPress press(const control::KeyPress& keyPress) override {
    if (!locked) return control::LockScreenPress::notAtLockScreen;
    if (pressResult != control::LockScreenPress::posted) return pressResult;
    presses.push_back(keyPress);
    if (unlockAfterPresses != 0 && presses.size() >= unlockAfterPresses) locked = false;
    if (afterPress) afterPress(presses.size());
    return control::LockScreenPress::posted;
  }
};

}  // namespace velorine::fakes
