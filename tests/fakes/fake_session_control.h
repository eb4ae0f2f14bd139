#pragma once

// A SessionControl whose lock answers the test sets. It locks, suspends and turns off nothing.

#include <functional>

#include "control/session_checks.h"

namespace velorine::fakes {

class FakeSessionControl final : public control::SessionControl {
 public:
  bool locked = false;
  bool activeAndUnlocked = true;

  bool screenIsLocked() override { return locked; }
  bool sessionIsActiveAndUnlocked() override { return activeAndUnlocked; }
  void lockScreen() override {}
  bool sleepSystem() override { return false; }
  void sleepDisplays(std::function<void(bool)> completion) override {
    if (completion) completion(false);
  }
};

}  // namespace velorine::fakes
