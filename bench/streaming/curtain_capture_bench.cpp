// What the privacy curtain costs the screen capture: a 1920x1080 X desktop with a window of another process
// moving at 60 Hz, captured by our X11 display capture with the curtain down, then with it up (a black
// window of this process over the whole screen, which the capture composes out from the windows under it),
// in the same run. Per frame: from the start of the grab to the picture handed over (median, 99th
// percentile), and the CPU of this process and of the X server.
// Usage: curtain_capture_bench [--seconds N]

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/serial_queue.h"
#include "capture_bench_desktop.h"
#include "platform/x11/x11_display_capture.h"

namespace {

using namespace std::chrono_literals;
using velorine::streaming::ScreenSample;
using velorine::streaming::StreamerError;

using velorine::bench::cpuOf;
using velorine::bench::percentile;
using velorine::bench::processCpu;
using velorine::bench::seconds;

constexpr int kWidth = velorine::bench::kCaptureWidth;
constexpr int kHeight = velorine::bench::kCaptureHeight;
constexpr int kFrameRate = velorine::bench::kCaptureFrameRate;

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
  auto driver = velorine::bench::startCapture(display, monitor, output, queue);
  std::this_thread::sleep_for(500ms);  // the first grabs fault the shared memory in
  const std::size_t skipped = output->latencies().size();
  const double cpu0 = processCpu(), server0 = cpuOf(server);
  std::this_thread::sleep_for(std::chrono::duration<double>(duration));
  Run run;
  run.cpu = processCpu() - cpu0;
  run.serverCpu = cpuOf(server) - server0;
  velorine::bench::stopCapture(*driver);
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
  auto desktop = velorine::bench::openCaptureDesktop(100, 100, 480, 320);
  auto& xvfb = desktop.xvfb;
  auto& x = *desktop.connection;
  auto& window = desktop.window;
  const std::uint32_t monitor = desktop.monitor;

  std::printf("1920x1080 Xvfb %s, a 480x320 window of another process moving at 60 Hz, capture only (no "
              "encoding), %.0f s per row, on %u hardware threads\n\n",
              xvfb->display().c_str(), duration, std::thread::hardware_concurrency());
  std::printf("%-30s %8s %8s %8s %12s %12s\n", "capture per frame", "median", "p99", "frames", "CPU ms/frame",
              "X CPU ms/fr");
  velorine::bench::Mover mover(*window);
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
