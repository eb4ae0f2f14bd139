#pragma once

#include <optional>
#include <string>

namespace velorine::app {

// The name the phone lists this computer under and the service is advertised as: the pretty name the user
// gave the computer, else its host name, else "Mac". Names that are empty or only white space count as
// none.
std::string computerName(const std::optional<std::string>& prettyName, const std::optional<std::string>& hostName);

// The kernel's host name (gethostname); none when it cannot be read.
std::optional<std::string> systemHostName();

}  // namespace velorine::app
