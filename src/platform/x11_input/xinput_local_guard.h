#pragma once

#include <memory>
#include <string>
#include <vector>

#include "control/privacy_curtain.h"

namespace velorine::platform {

// The privacy curtain's hold on the computer's own keyboards and pointers: every physical slave device is
// grabbed with XInput2 (XIGrabDevice) on a connection of its own, so it floats off the master devices and
// its events reach only us, while the XTEST devices, through which the phone's input comes, stay attached and
// keep reaching the desktop. Devices plugged in while the curtain is up are grabbed as they appear. The
// grabs belong to the connection, so they end with the process: a crash never leaves the computer without
// its keyboard.
//
// The grabbed devices' events are read on a thread of the guard's own and judged by
// control::LocalUseClassifier (pointer travel from valuators 0 and 1).
class XInputLocalGuard final : public control::LocalInputGuard {
 public:
  // `display` empty: $DISPLAY. Connects on each start.
  explicit XInputLocalGuard(std::string display);
  ~XInputLocalGuard() override;

  bool start(std::function<void()> onLocalUse) override;
  void stop() override;
  void rearm() override;

  // The devices held now (tests).
  std::vector<int> grabbedDevices() const;

 private:
  struct Impl;
  std::string display_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velorine::platform
