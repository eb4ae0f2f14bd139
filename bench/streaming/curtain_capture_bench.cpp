// What the privacy curtain costs the screen capture: a 1920x1080 X desktop with a window of another process
// moving at 60 Hz, captured by our X11 display capture with the curtain down, then with it up (a black
// window of this process over the whole screen, which the capture composes out from the windows under it),
// in the same run. Per frame: from the start of the grab to the picture handed over (median, 99th
// percentile), and the CPU of this process and of the X server.
// Usage: curtain_capture_bench [--seconds N]

#include <sys/resource.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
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

namespace {

using namespace std::chrono_literals;
using velorine::platform::x11::XcbConnection;
using velorine::streaming::CaptureConfiguration;
using velorine::streaming::ScreenSample;
using velorine::streaming::StreamerError;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrameRate = 60;

double seconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double processCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double cpuOf(pid_t pid) {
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

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5))];
}

class Mover {
 public:
  explicit Mover(velorine::testing::TestWindowProcess& window) : thread_([this, &window] {
    int step = 0;
    auto next = std::chrono::steady_clock::now();
    while (!done_) {
      const double t = step++ / 90.0;
      window.move(720 + static_cast<int>(600 * std::cos(t)), 380 + static_cast<int>(300 * std::sin(t * 1.3)));
      next += std::chrono::microseconds(1'000'000 / kFrameRate);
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

// Times each picture from the start of its grab to its arrival, and lets go of it at once.
class TimingOutput final : public velorine::streaming::CaptureOutput {
 public:
  void captureDidOutputScreen(ScreenSample sample) override {
    const double latency = seconds(std::chrono::steady_clock::now()) - sample.presentationTime;
    std::lock_guard lock(mutex_);
    latencies_.push_back(latency * 1000);
  }
  void captureDidStop(StreamerError error) override {
    std::fprintf(stderr, "capture stopped: %s\n", error.description().c_str());
  }
  std::vector<double> latencies() {
    std::lock_guard lock(mutex_);
    return latencies_;
  }

 private:
  std::mutex mutex_;
  std::vector<double> latencies_;
};

struct Run {
  std::vector<double> latencies;
  double cpu = 0;
  double serverCpu = 0;
};

Run capture(const std::string& display, pid_t server, std::uint32_t monitor, double duration) {
  auto queue = std::make_shared<velorine::base::SerialQueue>("dev.velorine.capture");
  auto output = std::make_shared<TimingOutput>();
  auto driver = velorine::platform::x11::x11DisplayCaptureFactory(display)({monitor, kWidth, kHeight}, output, queue);
  CaptureConfiguration configuration;
  configuration.width = kWidth;
  configuration.height = kHeight;
  configuration.frameRate = kFrameRate;
  std::promise<std::optional<StreamerError>> started;
  driver->start(configuration, [&](std::optional<StreamerError> error) { started.set_value(error); });
  if (auto error = started.get_future().get()) {
    std::fprintf(stderr, "capture did not start: %s\n", error->description().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(500ms);  // the first grabs fault the shared memory in
  const std::size_t skipped = output->latencies().size();
  const double cpu0 = processCpu(), server0 = cpuOf(server);
  std::this_thread::sleep_for(std::chrono::duration<double>(duration));
  Run run;
  run.cpu = processCpu() - cpu0;
  run.serverCpu = cpuOf(server) - server0;
  std::promise<void> stopped;
  driver->stop([&](auto) { stopped.set_value(); });
  stopped.get_future().wait();
  queue->sync([] {});
  auto latencies = output->latencies();
  latencies.erase(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(std::min(skipped, latencies.size())));
  run.latencies = std::move(latencies);
  return run;
}

void print(const char* name, const Run& run) {
  const double frames = static_cast<double>(run.latencies.size());
  std::printf("%-30s %6.2fms %6.2fms %8.0f %12.2f %12.2f\n", name, percentile(run.latencies, 0.5),
              percentile(run.latencies, 0.99), frames, frames > 0 ? run.cpu * 1000 / frames : 0,
              frames > 0 ? run.serverCpu * 1000 / frames : 0);
}

}  // namespace

int main(int argc, char** argv) {
  double duration = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) duration = std::stod(argv[i + 1]);
  }
  std::string whyNot;
  velorine::testing::Xvfb::Options options;
  options.width = options.maxWidth = kWidth;
  options.height = options.maxHeight = kHeight;
  auto xvfb = velorine::testing::Xvfb::start(options, whyNot);
  if (!xvfb) {
    std::fprintf(stderr, "no X server: %s\n", whyNot.c_str());
    return 1;
  }
  auto connection = XcbConnection::open(xvfb->display());
  if (!connection) {
    std::fprintf(stderr, "no connection: %s\n", connection.error().c_str());
    return 1;
  }
  auto& x = **connection;
  auto displays = velorine::platform::x11::readDisplays(x);
  if (!displays || displays->empty()) {
    std::fprintf(stderr, "no monitor\n");
    return 1;
  }
  const std::uint32_t monitor = displays->front().id;
  auto window = velorine::testing::TestWindowProcess::open(xvfb->display(), 100, 100, 480, 320, 0x3070c0);
  if (!window) {
    std::fprintf(stderr, "no test window\n");
    return 1;
  }
  window->fill(0xf0f0f0, 20, 20, 440, 280);
  window->fill(0x202020, 40, 40, 200, 12);

  std::printf("1920x1080 Xvfb %s, a 480x320 window of another process moving at 60 Hz, capture only (no "
              "encoding), %.0f s per row, on %u hardware threads\n\n",
              xvfb->display().c_str(), duration, std::thread::hardware_concurrency());
  std::printf("%-30s %8s %8s %8s %12s %12s\n", "capture per frame", "median", "p99", "frames", "CPU ms/frame",
              "X CPU ms/fr");
  Mover mover(*window);
  const Run down = capture(xvfb->display(), xvfb->pid(), monitor, duration);
  print("curtain down", down);

  // The curtain: a black override-redirect window of this process over the whole screen, as the curtain's.
  xcb_connection_t* c = x.get();
  const xcb_window_t shield = xcb_generate_id(c);
  const std::uint32_t values[] = {x.screen().black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, shield, x.root(), 0, 0, kWidth, kHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    x.screen().root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, shield);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  const Run up = capture(xvfb->display(), xvfb->pid(), monitor, duration);
  print("curtain up (composed)", up);

  const double medianDown = percentile(down.latencies, 0.5);
  if (medianDown > 0) {
    std::printf("\ncurtain up / down, median per frame: %.2f; extra per frame %.2f ms of grab and composition\n",
                percentile(up.latencies, 0.5) / medianDown, percentile(up.latencies, 0.5) - medianDown);
  }
  return 0;
}
