#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/x11/x11_error.h"
#include "platform/x11/xcb_connection.h"

namespace velorine::platform::x11 {

// Why the display capture cannot work on the X server of `x`, or nothing when it can: the server must list
// RandR 1.5 monitors and be able to tell this program's windows apart (X-Resource naming our process), since
// the capture refuses to start rather than risk showing them. X has no capture permission of its own; this is
// what stands in for one. A few round trips, no events.
std::optional<X11Error> screenCaptureProblem(const XcbConnection& x);

// The same question asked again and again (the host's status, every two seconds), on one thread. What the
// answer rests on, RandR 1.5 and X-Resource, is the server's for its whole life, so once the capture could
// work only a broken connection changes the answer: after the first success it is given without a round
// trip (the walk of every window the probe makes would wake the X server each time), reading only whether
// the connection was closed.
class ScreenCapturePermission {
 public:
  explicit ScreenCapturePermission(std::shared_ptr<XcbConnection> x) : x_(std::move(x)) {}
  bool granted();

 private:
  std::shared_ptr<XcbConnection> x_;
  bool worked_ = false;
};

}  // namespace velorine::platform::x11
