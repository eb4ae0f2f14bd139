#pragma once

// A PrivacyShield whose curtain is a flag. The test decides whether raising it fails and can play the
// curtain's reports of local use with the hooks the server installed.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "control/privacy_shield.h"

namespace velorine::fakes {

class FakePrivacyShield final : public control::PrivacyShield {
 public:
  bool active = false;
  bool audioMuted = false;
  // Whether raising the curtain silences the room; without it isAudioMuted stays false while up.
  bool muteWorks = true;
  // When set and the curtain is down, activate() refuses with this text.
  std::optional<std::string> activateError;
  int activations = 0;
  int deactivations = 0;
  std::function<void()> onLocalActivity;
  std::function<void()> onLockFailed;

  // The curtain saw local use, locked the session and lifted itself.
  void simulateLocalActivity() {
    active = false;
    audioMuted = false;
    if (onLocalActivity) onLocalActivity();
  }
  // The curtain saw local use but the session did not lock; it stays up.
  void simulateLockFailed() {
    if (onLockFailed) onLockFailed();
  }

  std::optional<std::string> activate() override {
    ++activations;
    if (active) return std::nullopt;
    if (activateError) return activateError;
    active = true;
    audioMuted = muteWorks;
    return std::nullopt;
  }
  void deactivate() override {
    ++deactivations;
    active = false;
    audioMuted = false;
  }
  bool isActive() const override { return active; }
  bool isAudioMuted() const override { return audioMuted; }
  void setOnLocalActivity(std::function<void()> handler) override { onLocalActivity = std::move(handler); }
  void setOnLockFailed(std::function<void()> handler) override { onLockFailed = std::move(handler); }
};

}  // namespace velorine::fakes
