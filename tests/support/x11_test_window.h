#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace velorine::testing {

// A window of another process (velorine_test_window), so that the program's own-window exclusion leaves it
// in the picture. Every call returns once the X server has carried it out.
class TestWindowProcess {
 public:
  // Maps a window of `rgb` (0xRRGGBB) at x, y, width, height on `display`; nullptr when it did not come up.
  // Its class is "velorine_test_window", "VelorineTestWindow"; `title`, when given, is its _NET_WM_NAME.
  static std::unique_ptr<TestWindowProcess> open(const std::string& display, int x, int y, int width, int height,
                                                 std::uint32_t rgb, const std::string& title = {});
  ~TestWindowProcess();
  TestWindowProcess(const TestWindowProcess&) = delete;
  TestWindowProcess& operator=(const TestWindowProcess&) = delete;

  // Paints a rectangle in window coordinates.
  bool fill(std::uint32_t rgb, int x, int y, int width, int height);
  bool move(int x, int y);
  pid_t pid() const { return pid_; }

 private:
  TestWindowProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  bool command(const std::string& line);
  bool expect(const std::string& answer);

  pid_t pid_;
  int in_;   // its stdin
  int out_;  // its stdout
};

}  // namespace velorine::testing
