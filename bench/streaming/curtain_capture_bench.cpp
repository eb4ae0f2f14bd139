// What the privacy curtain costs the screen capture and the X server: a 1920x1080 X desktop whose root is one
// colour (as `xsetroot -solid` leaves it), with a window of another process moving at 60 Hz and a still one
// that draws only when exposed, captured by our X11 display capture with the curtain down, then with it up (a
// black window of this process over the whole screen, which the capture composes out from the windows under
// it, over the root's colour), then with it up over a still desktop, in the same run. Per frame: from the start
// of the grab to the picture handed over (median, 99th percentile), and the CPU of this process and of the X
// server; and the X server's CPU over each row's time, as a share of one core (the encoder adds nothing there).
// Last, how long the redirection the curtain brings takes: from the curtain's mapping to the first picture that
// shows the still window's panel again under it.
// Usage: curtain_capture_bench [--seconds N]

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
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
  double seconds = 0;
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
  run.seconds = duration;
  velorine::bench::stopCapture(*driver);
  queue->sync([] {});
  auto latencies = output->latencies();
  latencies.erase(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(std::min(skipped, latencies.size())));
  run.latencies = std::move(latencies);
  return run;
}

void print(const char* name, const Run& run) {
  const double frames = static_cast<double>(run.latencies.size());
  std::printf("%-30s %6.2fms %6.2fms %8.0f %12.2f %12.2f %10.1f%%\n", name, percentile(run.latencies, 0.5),
              percentile(run.latencies, 0.99), frames, frames > 0 ? run.cpu * 1000 / frames : 0,
              frames > 0 ? run.serverCpu * 1000 / frames : 0, run.serverCpu * 100 / run.seconds);
}

// Notes when the first picture taken after `arm` that shows `rgb` at (x, y) arrives.
class FirstShowing final : public velorine::streaming::CaptureOutput {
 public:
  FirstShowing(int x, int y, std::uint32_t rgb) : x_(x), y_(y), rgb_(rgb) {}
  void arm(std::chrono::steady_clock::time_point since) {
    std::lock_guard lock(mutex_);
    since_ = seconds(since);
  }
  void captureDidOutputScreen(ScreenSample sample) override {
    const std::uint8_t* p = sample.picture->row(y_) + x_ * 4;
    if ((static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0]) != rgb_) return;
    std::lock_guard lock(mutex_);
    if (!at_ && since_ && sample.presentationTime >= *since_) at_ = std::chrono::steady_clock::now();
  }
  void captureDidStop(StreamerError) override {}
  std::optional<std::chrono::steady_clock::time_point> at() {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  const int x_, y_;
  const std::uint32_t rgb_;
  std::mutex mutex_;
  std::optional<double> since_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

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
  xcb_connection_t* c = x.get();
  const auto sync = [c] { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); };

  // The root's colour, and a still window that draws its panel only when exposed.
  const std::uint32_t desktopColour = 0x3060c0;
  xcb_change_window_attributes(c, x.root(), XCB_CW_BACK_PIXEL, &desktopColour);
  xcb_clear_area(c, x.root(), 0, 0, 0, 0, 0);
  sync();
  constexpr std::uint32_t kPanel = 0xf0f0f0;
  auto still = velorine::testing::TestWindowProcess::open(xvfb->display(), 1300, 650, 500, 350, 0xc03020);
  if (!still || !still->fill(kPanel, 20, 20, 460, 300)) {
    std::fprintf(stderr, "no still window\n");
    return 1;
  }

  std::printf("1920x1080 Xvfb %s, root coloured, a 480x320 window of another process moving at 60 Hz and a "
              "500x350 still one, capture only (no encoding), %.0f s per row, on %u hardware threads\n\n",
              xvfb->display().c_str(), duration, std::thread::hardware_concurrency());
  std::printf("%-30s %8s %8s %8s %12s %12s %11s\n", "capture per frame", "median", "p99", "frames", "CPU ms/frame",
              "X CPU ms/fr", "X CPU");
  std::optional<velorine::bench::Mover> mover;
  mover.emplace(*window);
  const Run down = capture(xvfb->display(), xvfb->pid(), monitor, duration);
  print("curtain down", down);

  // The curtain: a black override-redirect window of this process over the whole screen, as the curtain's,
  // mapped while a capture runs, which then redirects the windows under it.
  auto queue = std::make_shared<velorine::base::SerialQueue>("dev.velorine.capture");
  auto watcher = std::make_shared<FirstShowing>(1300 + 250, 650 + 200, kPanel);
  auto driver = velorine::bench::startCapture(xvfb->display(), monitor, watcher, queue);
  std::this_thread::sleep_for(500ms);
  const xcb_window_t shield = xcb_generate_id(c);
  const std::uint32_t values[] = {x.screen().black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, shield, x.root(), 0, 0, kWidth, kHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    x.screen().root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  // A picture taken after the curtain is on the screen that shows the panel is one composed under the curtain.
  const auto mapped = std::chrono::steady_clock::now();
  xcb_map_window(c, shield);
  sync();
  watcher->arm(std::chrono::steady_clock::now());
  for (int i = 0; i < 500 && !watcher->at(); ++i) std::this_thread::sleep_for(2ms);
  velorine::bench::stopCapture(*driver);
  queue->sync([] {});

  const Run up = capture(xvfb->display(), xvfb->pid(), monitor, duration);
  print("curtain up (composed)", up);
  mover.reset();
  const Run stillUp = capture(xvfb->display(), xvfb->pid(), monitor, duration);
  print("curtain up, nothing moving", stillUp);

  const double medianDown = percentile(down.latencies, 0.5);
  if (medianDown > 0) {
    std::printf("\ncurtain up / down, median per frame: %.2f; extra per frame %.2f ms of grab and composition\n",
                percentile(up.latencies, 0.5) / medianDown, percentile(up.latencies, 0.5) - medianDown);
  }
  if (const auto shown = watcher->at()) {
    std::printf("the still window under the curtain shown %.1f ms after the curtain was mapped\n",
                std::chrono::duration<double, std::milli>(*shown - mapped).count());
  } else {
    std::printf("the still window under the curtain was not shown within a second\n");
  }
  return 0;
}
