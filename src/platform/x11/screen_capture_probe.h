#pragma once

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

}  // namespace velorine::platform::x11
