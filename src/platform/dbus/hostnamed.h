#pragma once

#include <optional>
#include <string>

#include "platform/dbus/bus.h"

namespace velorine::platform {

// systemd-hostnamed's PrettyHostname (the name the user gave the computer); none when hostnamed does not
// answer in time or no pretty name is set.
std::optional<std::string> prettyHostname(dbus::Bus& systemBus);

// The name the phone lists this computer under: the pretty name, else the host name, else "Mac".
std::string readComputerName();

}  // namespace velorine::platform
