#pragma once

// A ScreenLockControl with a lock state the test sets, a key plan from a per-character table, and a record
// of every key press posted. Typing the whole password through press() may unlock the screen when the test
// asks for it, so an unlock sequence can be driven end to end.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/screen_lock_control.h"

namespace velorine::fakes {

class FakeScreenLockControl final : public control::ScreenLockControl {
 public:
  bool locked = true;
  int wakes = 0;
  // Key strokes per character (UTF-8); a character missing here cannot be typed. keyPlan() splits the
  // password into single code points.
  std::map<std::string, std::vector<control::KeyPress>> layout;
  // press() answers this; while it is false nothing counts as posted.
  bool pressSucceeds = true;
  // Unlocks the screen once this many presses have been posted (0: never).
  std::size_t unlockAfterPresses = 0;

  std::vector<control::KeyPress> presses;
  int keyPlanRequests = 0;

  bool isLocked() const override { return locked; }
  void wake() override { ++wakes; }

  std::vector<control::KeyPlanEntry> keyPlan(std::string_view password) override {
    ++keyPlanRequests;
    std::vector<control::KeyPlanEntry> plan;
    for (std::size_t i = 0; i < password.size();) {
      std::size_t length = 1;
      const auto lead = static_cast<unsigned char>(password[i]);
      if (lead >= 0xF0) {
        length = 4;
      } else if (lead >= 0xE0) {
        length = 3;
      } else if (lead >= 0xC0) {
        length = 2;
      }
      std::string character(password.substr(i, length));
      i += length;
      const auto it = layout.find(character);
      plan.push_back({character, it == layout.end() ? std::nullopt : std::optional(it->second)});
    }
    return plan;
  }

  bool press(const control::KeyPress& keyPress) override {
    if (!locked || !pressSucceeds) return false;
    presses.push_back(keyPress);
    if (unlockAfterPresses != 0 && presses.size() >= unlockAfterPresses) locked = false;
    return true;
  }
};

}  // namespace velorine::fakes
