#pragma once

#include <cstdint>
#include <system_error>

#include "base/expected.h"

namespace velorine::base {

// Raises the process's soft limit on open files to its hard limit, where the kernel allows that much
// (an unlimited hard limit is met with the kernel's ceiling, fs.nr_open). The program calls it once at
// start: the usual soft limit of 1,024 is within reach of a peer on the LAN opening silent connections,
// while the listener's own bounds keep well below the hard one. Returns the soft limit now in force.
Expected<std::uint64_t, std::error_code> raiseOpenFileLimit();

}  // namespace velorine::base
