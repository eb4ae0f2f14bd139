#pragma once

// What the X11 capture benchmarks share: a private 1920x1080 Xvfb with a window of another process on it,
// a mover that drives that window at 60 Hz, and the clocks and statistics the figures are made of.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/serial_queue.h"
#include "platform/x11/x11_display_capture.h"
#include "platform/x11/x11_display_list.h"
#include "platform/x11/xcb_connection.h"
#include "support/x11_test_window.h"
#include "support/xvfb.h"

namespace velorine::bench {

inline constexpr int kCaptureWidth = 1920;
inline constexpr int kCaptureHeight = 1080;
inline constexpr int kCaptureFrameRate = 60;

// A steady-clock time in seconds, the unit of a sample's presentation time.
inline double seconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// CPU seconds this process has used so far.
inline double processCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// CPU seconds a process (the X server) has used so far.
inline double cpuOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5))];
}

// Moves the other process's window around the screen at 60 Hz while it lives.
class Mover {
 public:
  explicit Mover(testing::TestWindowProcess& window) : thread_([this, &window] {
    int step = 0;
    auto next = std::chrono::steady_clock::now();
    while (!done_) {
      const double t = step++ / 90.0;
      window.move(720 + static_cast<int>(600 * std::cos(t)), 380 + static_cast<int>(300 * std::sin(t * 1.3)));
      next += std::chrono::microseconds(1'000'000 / kCaptureFrameRate);
      std::this_thread::sleep_until(next);
    }
  }) {}
  ~Mover() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The X desktop a capture benchmark measures: the server, a connection to it, its one monitor and a window of
// another process (at x, y with the given size) with a light panel and a dark line drawn in it.
struct CaptureDesktop {
  std::unique_ptr<testing::Xvfb> xvfb;
  std::unique_ptr<platform::x11::XcbConnection> connection;
  std::uint32_t monitor = 0;
  std::unique_ptr<testing::TestWindowProcess> window;
};

// Sets the desktop up, or says why it could not on stderr and ends the program with status 1.
inline CaptureDesktop openCaptureDesktop(int x, int y, int width, int height) {
  CaptureDesktop desktop;
  std::string whyNot;
  testing::Xvfb::Options options;
  options.width = options.maxWidth = kCaptureWidth;
  options.height = options.maxHeight = kCaptureHeight;
  desktop.xvfb = testing::Xvfb::start(options, whyNot);
  if (!desktop.xvfb) {
    std::fprintf(stderr, "no X server: %s\n", whyNot.c_str());
    std::exit(1);
  }
  auto connection = platform::x11::XcbConnection::open(desktop.xvfb->display());
  if (!connection) {
    std::fprintf(stderr, "no connection: %s\n", connection.error().description.c_str());
    std::exit(1);
  }
  desktop.connection = std::move(*connection);
  auto displays = platform::x11::readDisplays(*desktop.connection);
  if (!displays || displays->empty()) {
    std::fprintf(stderr, "no monitor\n");
    std::exit(1);
  }
  desktop.monitor = displays->front().id;
  desktop.window = testing::TestWindowProcess::open(desktop.xvfb->display(), x, y, width, height, 0x3070c0);
  if (!desktop.window) {
    std::fprintf(stderr, "no test window\n");
    std::exit(1);
  }
  desktop.window->fill(0xf0f0f0, 20, 20, 440, 280);
  desktop.window->fill(0x202020, 40, 40, 200, 12);
  return desktop;
}

// Our X11 capture of `monitor` at full size and 60 frames a second into `output`, started and waited for; on
// failure says why on stderr and ends the program with status 1.
inline std::shared_ptr<streaming::DisplayCaptureDriver> startCapture(const std::string& display, std::uint32_t monitor,
                                                                     std::shared_ptr<streaming::CaptureOutput> output,
                                                                     std::shared_ptr<base::SerialQueue> queue) {
  auto driver = platform::x11::x11DisplayCaptureFactory(display)({monitor, kCaptureWidth, kCaptureHeight}, output,
                                                                 std::move(queue));
  streaming::CaptureConfiguration configuration;
  configuration.width = kCaptureWidth;
  configuration.height = kCaptureHeight;
  configuration.frameRate = kCaptureFrameRate;
  std::promise<std::optional<streaming::StreamerError>> started;
  driver->start(configuration, [&](std::optional<streaming::StreamerError> error) { started.set_value(error); });
  if (auto error = started.get_future().get()) {
    std::fprintf(stderr, "capture did not start: %s\n", error->description().c_str());
    std::exit(1);
  }
  return driver;
}

// Stops the capture and waits until it has.
inline void stopCapture(streaming::DisplayCaptureDriver& driver) {
  std::promise<void> stopped;
  driver.stop([&](auto) { stopped.set_value(); });
  stopped.get_future().wait();
}

}  // namespace velorine::bench
