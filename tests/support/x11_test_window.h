#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velorine::testing {

// A window of another process (velorine_test_window), so that the program's own-window exclusion leaves it
// in the picture. Every call returns once the X server has carried it out.
class TestWindowProcess {
 public:
  // What the window tells the window manager before it is mapped.
  struct Options {
    std::string title;                 // _NET_WM_NAME, when not empty
    std::string type;                  // _NET_WM_WINDOW_TYPE_<type> ("DIALOG", "DOCK"), when not empty
    std::uint32_t transientFor = 0;    // WM_TRANSIENT_FOR, when not 0
    bool fixedSize = false;            // WM_NORMAL_HINTS minimum = maximum = its size
    bool fullScreen = false;           // _NET_WM_STATE_FULLSCREEN from the start
    bool noRedraw = false;             // background None, no repaint on exposure (see the helper's --no-redraw)
    bool translucent = false;          // 32 bits with alpha, every colour half opaque (the helper's --translucent)
    bool overrideRedirect = false;     // a pop-up the window manager never sees (a menu, a tooltip)
    std::vector<std::uint32_t> strut;  // _NET_WM_STRUT_PARTIAL (12 values), when not empty
  };

  // Maps a window of `rgb` (0xRRGGBB) at x, y, width, height on `display`; nullptr when it did not come up.
  // Its class is "velorine_test_window", "VelorineTestWindow"; `title`, when given, is its _NET_WM_NAME.
  static std::unique_ptr<TestWindowProcess> open(const std::string& display, int x, int y, int width, int height,
                                                 std::uint32_t rgb, const std::string& title = {});
  static std::unique_ptr<TestWindowProcess> open(const std::string& display, int x, int y, int width, int height,
                                                 std::uint32_t rgb, const Options& options);
  ~TestWindowProcess();
  TestWindowProcess(const TestWindowProcess&) = delete;
  TestWindowProcess& operator=(const TestWindowProcess&) = delete;

  // Paints a rectangle in window coordinates.
  bool fill(std::uint32_t rgb, int x, int y, int width, int height);
  bool move(int x, int y);
  bool resize(int width, int height);
  // Puts the window above its siblings itself, as XRaiseWindow does (a window manager may turn it down).
  bool raise();
  pid_t pid() const { return pid_; }
  // Its window's id (the client window, inside the window manager's frame).
  std::uint32_t window() const { return window_; }

 private:
  TestWindowProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  bool command(const std::string& line);
  bool expect(const std::string& answer);
  bool readLine(std::string& line);

  pid_t pid_;
  int in_;   // its stdin
  int out_;  // its stdout
  std::uint32_t window_ = 0;
};

}  // namespace velorine::testing
