#pragma once

#include <string>
#include <vector>

#include "base/expected.h"
#include "platform/x11/xcb_connection.h"
#include "streaming/display_list.h"

namespace velorine::platform::x11 {

// The active RandR monitors of the screen, in the server's order: id = the monitor's name atom, its name,
// bounds in pixels and whether it is the primary one. An error when the server lacks RandR 1.5 or does not
// answer.
base::Expected<std::vector<streaming::DisplayDescription>, X11Error> readDisplays(const XcbConnection& x);

}  // namespace velorine::platform::x11
