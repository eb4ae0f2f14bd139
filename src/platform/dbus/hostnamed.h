#pragma once

#include <optional>
#include <string>

#include "platform/dbus/bus.h"

namespace velorine::platform {

// systemd-hostnamed's PrettyHostname (the name the user gave the computer); none when hostnamed does not
// answer in time or no pretty name is set.
std::optional<std::string> prettyHostname(dbus::Bus& systemBus);

// The name the phone lists this computer under and the service is advertised as: the pretty name the user
// gave the computer, else its host name, else "Mac". Names that are empty or only white space count as
// none.
std::string computerName(const std::optional<std::string>& prettyName, const std::optional<std::string>& hostName);

// The kernel's host name (gethostname); none when it cannot be read.
std::optional<std::string> systemHostName();

// computerName of hostnamed's pretty name and the kernel's host name.
std::string readComputerName();

}  // namespace velorine::platform
