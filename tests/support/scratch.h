#pragma once

// Where a test leaves what someone may want to read after it (a mock service's call log): the scratch
// directory of scripts/with-test-services.sh ($VELORINE_TEST_SCRATCH), which goes when that run ends, or
// else the system's temporary folder. Never the directory the test runs in, which may be the source tree.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace velorine::testing {

inline std::filesystem::path scratchDirectory() {
  const char* scratch = std::getenv("VELORINE_TEST_SCRATCH");
  if (scratch != nullptr && *scratch != '\0') return scratch;
  return std::filesystem::temp_directory_path();
}

// A new file name in the scratch directory: `stem`, this process's id, a number and ".log".
inline std::filesystem::path scratchLogPath(const std::string& stem) {
  static std::atomic<int> made{0};
  return scratchDirectory() / (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ".log");
}

}  // namespace velorine::testing
