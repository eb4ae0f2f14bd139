#pragma once

// A fresh, empty directory for one test, removed with everything in it when the test ends.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velorine::testing {

class TempDir {
 public:
  // Under the system's temporary folder, or under `parent`.
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / "velorine-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A folder in memory (/dev/shm) where the system has one, else the temporary folder: there fsync returns
  // at once, for tests about something else than how fast a busy disk writes.
  static std::filesystem::path inMemoryParent() {
    std::error_code error;
    const std::filesystem::path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, error) && ::access(shm.c_str(), W_OK | X_OK) == 0) return shm;
    return std::filesystem::temp_directory_path();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace velorine::testing
