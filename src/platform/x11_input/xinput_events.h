#pragma once

// For the X11 input adapters' sources and their tests only: XCB's headers stay out of the headers the rest
// of the program includes.

#include <xcb/xinput.h>

#include <map>
#include <optional>
#include <utility>

#include "control/local_use.h"

namespace velorine::platform {

// Each device's last valuator 0 and 1 (the pointer's x and y in the device's space), by source device.
using DevicePositions = std::map<int, std::pair<std::optional<double>, std::optional<double>>>;

// An XInput2 device event of a grabbed device as the curtain's classifier sees it: keys, buttons (scroll
// steps are buttons), touches and a touchpad's pinches and swipes (XInput 2.4) as `other`, motion as the
// change of valuators 0 and 1 since the device's previous event (none for the first); nothing for any other
// event.
std::optional<control::LocalInputEvent> localInputEvent(const xcb_ge_generic_event_t& event,
                                                         DevicePositions& positions);

}  // namespace velorine::platform
