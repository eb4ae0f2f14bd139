#pragma once

// A SessionControl whose lock answers the test sets. It locks, suspends and turns off nothing.

#include <functional>

#include "control/session_checks.h"

namespace velorine::fakes {

class FakeSessionControl final : public control::SessionControl {
 public:
  bool locked = false;
  control::LockState session = control::LockState::unlocked;

  control::LockState screenLock() override { return locked ? control::LockState::locked : control::LockState::unlocked; }
  control::LockState sessionLock() override { return session; }
  void lockScreen() override {}
  void sleepSystem(std::function<void(bool)> completion) override {
    if (completion) completion(false);
  }
  void sleepDisplays(std::function<void(bool)> completion) override {
    if (completion) completion(false);
  }
};

}  // namespace velorine::fakes
