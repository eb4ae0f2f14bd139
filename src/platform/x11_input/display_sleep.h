#pragma once

#include <string>

namespace velorine::platform {

// Turns the displays of an X server off now through DPMS (they wake at the next input, local or ours).
// Connects afresh each time: display sleep is rare and must work whatever state an older connection is in.
// False when there is no X server, it has no DPMS, or it refused.
bool turnDisplaysOff(const std::string& display);

}  // namespace velorine::platform
