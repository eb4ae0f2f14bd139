#include "base/file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

namespace velorine::base {
namespace {

// The most descriptors the kernel lets a process have, whatever its limits say.
rlim_t kernelCeiling() {
  std::ifstream file("/proc/sys/fs/nr_open");
  rlim_t value = 0;
  if (file >> value && value > 0) return value;
  return 1 << 20;  // the kernel's default
}

}  // namespace

Expected<std::uint64_t, std::error_code> raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return Unexpected{std::error_code(errno, std::generic_category())};
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kernelCeiling() : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    limit.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return Unexpected{std::error_code(errno, std::generic_category())};
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace velorine::base
