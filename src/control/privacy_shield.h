#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velorine::control {

// The privacy curtain: blackens every screen and silences local output while the phone works, and locks
// the session when someone uses the local keyboard or mouse. Main thread only.
class PrivacyShield {
 public:
  virtual ~PrivacyShield() = default;

  // Raises the curtain. Nothing when it is up afterwards (also when it already was); otherwise the text for
  // the phone saying why it could not be raised.
  virtual std::optional<std::string> activate() = 0;
  // Lowers the curtain and restores the saved audio state; harmless when it is down.
  virtual void deactivate() = 0;
  virtual bool isActive() const = 0;
  // Whether the current default output is one the curtain silenced.
  virtual bool isAudioMuted() const = 0;

  // Installed once by the server before anything else is called; invoked on the main thread.
  // onLocalActivity: local use was seen, the session was locked and verified locked, the curtain lifted.
  // onLockFailed: after local use the session still was not locked at the last check; the curtain stays up.
  virtual void setOnLocalActivity(std::function<void()> handler) = 0;
  virtual void setOnLockFailed(std::function<void()> handler) = 0;
};

}  // namespace velorine::control
