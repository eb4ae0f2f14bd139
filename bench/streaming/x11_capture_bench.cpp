// Screen capture plus H.264 encoding of a 1920x1080 X desktop with a moving window, through our X11 display
// capture and H264Encoder, beside ffmpeg's own pipeline on the same display in the same run:
//   ffmpeg -f x11grab -framerate 60 -video_size 1920x1080 -i :N -vf setpts=N/60/TB -r 60 -c:v libx264
//          -preset ultrafast -tune zerolatency -pix_fmt yuv420p -b:v 8M -f null -
// Rows:
//   - ours: per frame, from the start of the grab to the encoded frame (median, 99th percentile), and the CPU
//     of this process and of the X server per frame, over 10 s with the window moving at 60 Hz;
//   - ffmpeg at 60 frames a second (the command above, 10 s): CPU of ffmpeg and of the X server per frame, and
//     the real time libx264 takes for a frame inside it (-benchmark_all's encode_video steps);
//   - ffmpeg unpaced (-framerate 1000, 600 frames): its loop grabs, converts and encodes one frame after the
//     other, so its real time per frame (-benchmark's rtime / frames) is its capture-plus-encode latency;
//   - a still screen for 10 s through ours: CPU of this process and of the X server, in % of one core.
// Every ffmpeg run numbers its frames at 60 a second (setpts, -r), as ours are: x264 shares the bit rate out by
// the frame rate it is told, and told 1000 it spends 8 kbit a frame, at QP 51 with nearly every block skipped,
// which times an encoder that does almost nothing. Each row shows its mean frame size, and ffmpeg's rows their
// average QP, so that the rows set side by side can be seen to encode alike.
// With --full-screen the other process's window covers the whole screen and changes all of it at 60 Hz
// (as full-screen scrolling does) instead of moving.
// With --first-frame N it only times N starts, step by step: the encoder made, the capture started, its first
// picture and that picture encoded, as the streamer takes them after a phone's hello.
// Each of our frames is also split into its steps: the picture read and handed over, waiting for the encoding
// thread, and the encoder (conversion and x264).
// --x264-threads N, --scaler-threads N and --x264-params A=B:C=D set those options of our encoder; --ours-only
// runs only our row (no ffmpeg, no still screen), for comparing our own builds or options quickly.
// Usage: x11_capture_bench [--seconds N] [--full-screen] [--first-frame N] [--x264-threads N] [--scaler-threads N]
//                          [--x264-params A=B:C=D] [--ours-only]

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/serial_queue.h"
#include "capture_bench_desktop.h"
#include "platform/x11/x11_display_capture.h"
#include "streaming/h264_encoder.h"

namespace {

using namespace std::chrono_literals;
using velorine::streaming::ScreenSample;
using velorine::streaming::StreamerError;

using velorine::bench::cpuOf;
using velorine::bench::Mover;
using velorine::bench::percentile;
using velorine::bench::processCpu;
using velorine::bench::seconds;

constexpr int kWidth = velorine::bench::kCaptureWidth;
constexpr int kHeight = velorine::bench::kCaptureHeight;
constexpr int kFrameRate = velorine::bench::kCaptureFrameRate;
// Our encoder's options: the defaults unless the command line says otherwise.
velorine::streaming::H264EncoderOptions encoderOptions;

// Above the rate ffmpeg grabs at unpaced, so the screen has changed before each of its grabs.
constexpr int kChangedEveryGrabRate = 250;

// Repaints the whole of a full-screen window of the other process `rate` times a second (60 Hz unless
// said), in four bands that change colour.
class FullScreenChanger {
 public:
  explicit FullScreenChanger(velorine::testing::TestWindowProcess& window, int rate = kFrameRate)
      : thread_([this, &window, rate] {
    static constexpr std::uint32_t kColours[] = {0xf0f0f0, 0x202020, 0x3070c0, 0xc07030, 0x60a060};
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; !done_; ++tick) {
      for (int band = 0; band < 4; ++band) window.fill(kColours[(band + tick) % 5], 0, band * kHeight / 4, kWidth, kHeight / 4);
      next += std::chrono::microseconds(1'000'000 / rate);
      std::this_thread::sleep_until(next);
    }
  }) {}
  ~FullScreenChanger() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Encodes the samples as the streamer does: one at a time on a thread of its own, only the newest waiting, and
// times each from the start of its grab to its encoded frame.
class EncodingOutput final : public velorine::streaming::CaptureOutput {
 public:
  EncodingOutput() {
    velorine::streaming::VideoEncoderSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.frameRate = kFrameRate;
    settings.averageBitRate = 8'000'000;
    auto made = velorine::streaming::H264Encoder::create(settings, encoderOptions);
    if (!made) {
      std::fprintf(stderr, "no encoder: %d\n", made.error());
      std::exit(1);
    }
    encoder_ = std::move(*made);
    thread_ = std::thread([this] { encodeLoop(); });
  }
  ~EncodingOutput() override {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void captureDidOutputScreen(ScreenSample sample) override {
    {
      std::lock_guard lock(mutex_);
      waiting_ = std::move(sample);
      arrived_ = std::chrono::steady_clock::now();
    }
    wake_.notify_one();
  }
  void captureDidStop(StreamerError error) override {
    std::fprintf(stderr, "capture stopped: %s\n", error.description().c_str());
  }
  std::vector<double> latencies() {
    std::lock_guard lock(mutex_);
    return latencies_;
  }
  // The bytes of each encoded frame's NAL units (parameter sets aside), in the order of `latencies`.
  std::vector<double> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }
  // Each frame's latency in steps, ms: the picture read and handed over, waiting for the encoding thread, and
  // the encoder's own time (conversion and x264).
  struct Steps {
    std::vector<double> taken, waited, encoded;
  };
  Steps steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  void encodeLoop() {
    bool first = true;
    while (true) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return done_ || waiting_; });
      if (done_) return;
      ScreenSample sample = std::move(*waiting_);
      waiting_.reset();
      const double arrived = seconds(arrived_);
      lock.unlock();
      const double started = seconds(std::chrono::steady_clock::now());
      double latency = -1;
      std::size_t size = 0;
      const bool key = std::exchange(first, false);
      encoder_->encode(*sample.picture, sample.presentationTime, key, [&](int status, auto picture) {
        if (status != 0 || !picture) return;
        latency = seconds(std::chrono::steady_clock::now()) - sample.presentationTime;
        size = picture->nalus.size();
      });
      lock.lock();
      if (latency >= 0) {
        latencies_.push_back(latency * 1000);
        sizes_.push_back(static_cast<double>(size));
        steps_.taken.push_back((arrived - sample.presentationTime) * 1000);
        steps_.waited.push_back((started - arrived) * 1000);
        steps_.encoded.push_back((sample.presentationTime + latency - started) * 1000);
      }
    }
  }

  std::unique_ptr<velorine::streaming::VideoEncoder> encoder_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<ScreenSample> waiting_;
  bool done_ = false;
  std::vector<double> latencies_;
  std::vector<double> sizes_;
  Steps steps_;
  std::chrono::steady_clock::time_point arrived_;
  std::thread thread_;
};

struct OurRun {
  std::vector<double> latencies;
  std::vector<double> sizes;
  EncodingOutput::Steps steps;
  double cpu = 0;
  double serverCpu = 0;
  double wall = 0;
};

OurRun runOurs(const std::string& display, pid_t server, std::uint32_t monitor, double duration) {
  auto queue = std::make_shared<velorine::base::SerialQueue>("dev.velorine.capture");
  auto output = std::make_shared<EncodingOutput>();
  auto driver = velorine::bench::startCapture(display, monitor, output, queue);
  std::this_thread::sleep_for(500ms);  // the first grabs fault the shared memory in; not part of the figures
  const std::size_t skipped = output->latencies().size();
  const double cpu0 = processCpu(), server0 = cpuOf(server);
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(duration));
  OurRun run;
  run.cpu = processCpu() - cpu0;
  run.serverCpu = cpuOf(server) - server0;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  velorine::bench::stopCapture(*driver);
  auto latencies = output->latencies();
  auto sizes = output->sizes();
  auto steps = output->steps();
  queue->sync([] {});
  output.reset();  // its thread has encoded the last sample
  latencies.erase(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(std::min(skipped, latencies.size())));
  run.latencies = std::move(latencies);
  sizes.erase(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(std::min(skipped, sizes.size())));
  run.sizes = std::move(sizes);
  for (auto* step : {&steps.taken, &steps.waited, &steps.encoded}) {
    step->erase(step->begin(), step->begin() + static_cast<std::ptrdiff_t>(std::min(skipped, step->size())));
  }
  run.steps = std::move(steps);
  return run;
}

struct FfmpegRun {
  double cpu = 0;
  double serverCpu = 0;
  double rtime = 0;  // -benchmark's real time, seconds
  int frames = 0;
  double meanSize = 0;  // bytes per frame, from x264's own figures for its I and P frames
  double meanQp = 0;    // x264's average QP, all frames
  double encodeMs = 0;  // libavcodec's libx264 alone, mean real time per frame (-benchmark_all), ms
  bool ok = false;
};

FfmpegRun runFfmpeg(const std::string& display, pid_t server, const std::string& rate, int frames) {
  int errors[2];
  if (pipe(errors) != 0) return {};
  const double server0 = cpuOf(server);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(errors[1], STDERR_FILENO);
    close(errors[0]);
    const std::string count = std::to_string(frames);
    execlp("ffmpeg", "ffmpeg", "-hide_banner", "-nostdin", "-benchmark", "-benchmark_all", "-f", "x11grab",
           "-framerate", rate.c_str(), "-video_size", "1920x1080", "-i", display.c_str(), "-vf", "setpts=N/60/TB",
           "-r", "60", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
           "-b:v", "8M", "-frames:v", count.c_str(), "-f", "null", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(errors[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(errors[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(errors[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  FfmpegRun run;
  run.serverCpu = cpuOf(server) - server0;
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  run.frames = frames;
  if (const auto at = text.rfind("rtime="); at != std::string::npos) run.rtime = std::stod(text.substr(at + 6));
  // -benchmark_all times each step of each frame: "bench:  19459 user  5746 sys  6977 real encode_video 0.0", in
  // microseconds.
  for (std::size_t at = text.find("bench:"); at != std::string::npos; at = text.find("bench:", at + 1)) {
    long long real = 0;
    char step[32] = {};
    if (std::sscanf(text.c_str() + at, "bench: %*s user %*s sys %lld real %31s", &real, step) == 2 &&
        std::strcmp(step, "encode_video") == 0) {
      run.encodeMs += static_cast<double>(real) / 1000 / frames;
    }
  }
  // x264's summary: "frame I:3     Avg QP:11.00  size:  7658", and the same for P.
  int counted = 0;
  for (std::size_t at = text.find("] frame "); at != std::string::npos; at = text.find("] frame ", at + 1)) {
    int count = 0;
    double qp = 0, size = 0;
    if (std::sscanf(text.c_str() + at, "] frame %*c:%d Avg QP:%lf size:%lf", &count, &qp, &size) != 3) continue;
    counted += count;
    run.meanQp += qp * count;
    run.meanSize += size * count;
  }
  if (counted > 0) {
    run.meanQp /= counted;
    run.meanSize /= counted;
  }
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && run.rtime > 0;
  if (!run.ok) std::fprintf(stderr, "ffmpeg failed:\n%s\n", text.substr(text.size() > 2000 ? text.size() - 2000 : 0).c_str());
  return run;
}

// The steps from a phone's hello to its first frame, as the streamer takes them one after the other: the
// encoder made, the capture started, its first picture, that picture encoded as a key frame. Milliseconds.
struct FirstFrame {
  double encoderMade = 0;
  double captureStarted = 0;
  double firstPicture = 0;
  double firstEncoded = 0;
  double total() const { return encoderMade + captureStarted + firstPicture + firstEncoded; }
};

// Holds the capture's first picture for the caller.
class FirstPictureOutput final : public velorine::streaming::CaptureOutput {
 public:
  void captureDidOutputScreen(ScreenSample sample) override {
    std::lock_guard lock(mutex_);
    if (!first_) {
      first_ = std::move(sample);
      arrived_ = std::chrono::steady_clock::now();
      came_.notify_all();
    }
  }
  void captureDidStop(StreamerError) override {}
  std::optional<ScreenSample> wait(std::chrono::steady_clock::time_point& arrived) {
    std::unique_lock lock(mutex_);
    came_.wait_for(lock, 5s, [&] { return first_.has_value(); });
    arrived = arrived_;
    return std::move(first_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable came_;
  std::optional<ScreenSample> first_;
  std::chrono::steady_clock::time_point arrived_;
};

FirstFrame firstFrame(const std::string& display, std::uint32_t monitor) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  FirstFrame steps;
  const auto t0 = Clock::now();
  velorine::streaming::VideoEncoderSettings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.frameRate = kFrameRate;
  settings.averageBitRate = 8'000'000;
  auto encoder = velorine::streaming::H264Encoder::create(settings);
  if (!encoder) {
    std::fprintf(stderr, "no encoder: %d\n", encoder.error());
    std::exit(1);
  }
  const auto t1 = Clock::now();
  auto queue = std::make_shared<velorine::base::SerialQueue>("dev.velorine.capture");
  auto output = std::make_shared<FirstPictureOutput>();
  auto driver = velorine::bench::startCapture(display, monitor, output, queue);
  const auto t2 = Clock::now();
  Clock::time_point t3;
  auto sample = output->wait(t3);
  if (!sample) {
    std::fprintf(stderr, "no first picture\n");
    std::exit(1);
  }
  Clock::time_point t4;
  (*encoder)->encode(*sample->picture, sample->presentationTime, true, [&](int status, auto) {
    if (status == 0) t4 = Clock::now();
  });
  velorine::bench::stopCapture(*driver);
  queue->sync([] {});
  steps = {ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4)};
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  double duration = 10;
  bool fullScreen = false;
  int firstFrames = 0;
  bool withFfmpeg = true;
  bool withStill = true;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--seconds") == 0) duration = std::stod(argv[i + 1]);
    if (i + 1 < argc && std::strcmp(argv[i], "--first-frame") == 0) firstFrames = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--full-screen") == 0) fullScreen = true;
    if (std::strcmp(argv[i], "--ours-only") == 0) withFfmpeg = withStill = false;
    if (i + 1 < argc && std::strcmp(argv[i], "--x264-threads") == 0) encoderOptions.threads = std::atoi(argv[i + 1]);
    if (i + 1 < argc && std::strcmp(argv[i], "--scaler-threads") == 0) encoderOptions.scalerThreads = std::atoi(argv[i + 1]);
    if (i + 1 < argc && std::strcmp(argv[i], "--x264-params") == 0) encoderOptions.x264Params = argv[i + 1];
  }
  auto desktop = fullScreen ? velorine::bench::openCaptureDesktop(0, 0, kWidth, kHeight)
                            : velorine::bench::openCaptureDesktop(100, 100, 480, 320);
  auto& xvfb = desktop.xvfb;
  auto& window = desktop.window;
  const std::uint32_t monitor = desktop.monitor;

  std::ifstream loadFile("/proc/loadavg");
  double load = 0;
  loadFile >> load;
  std::printf("1920x1080 Xvfb %s, %s at 60 Hz, %.0f s per row; load average %.1f on %u hardware threads\n\n",
              xvfb->display().c_str(),
              fullScreen ? "a full-screen window of another process changing everywhere" : "a 480x320 window of another process moving",
              duration, load, std::thread::hardware_concurrency());
  if (firstFrames > 0) {
    std::optional<FullScreenChanger> changer;
    if (fullScreen) changer.emplace(*window);
    std::vector<double> encoderMade, captureStarted, firstPicture, firstEncoded, total;
    for (int i = 0; i < firstFrames; ++i) {
      const FirstFrame steps = firstFrame(xvfb->display(), monitor);
      encoderMade.push_back(steps.encoderMade);
      captureStarted.push_back(steps.captureStarted);
      firstPicture.push_back(steps.firstPicture);
      firstEncoded.push_back(steps.firstEncoded);
      total.push_back(steps.total());
    }
    std::printf("first frame, median (max) of %d starts, ms: encoder made %.1f (%.1f), capture started %.1f (%.1f), "
                "first picture %.1f (%.1f), key frame encoded %.1f (%.1f); in all %.1f (%.1f)\n",
                firstFrames, percentile(encoderMade, 0.5), percentile(encoderMade, 1), percentile(captureStarted, 0.5),
                percentile(captureStarted, 1), percentile(firstPicture, 0.5), percentile(firstPicture, 1),
                percentile(firstEncoded, 0.5), percentile(firstEncoded, 1), percentile(total, 0.5), percentile(total, 1));
    return 0;
  }
  OurRun ours;
  FfmpegRun paced;
  FfmpegRun unpaced;
  {
    std::optional<Mover> mover;
    std::optional<FullScreenChanger> changer;
    if (fullScreen) {
      changer.emplace(*window);
    } else {
      mover.emplace(*window);
    }
    ours = runOurs(xvfb->display(), xvfb->pid(), monitor, duration);
    if (withFfmpeg) {
      paced = runFfmpeg(xvfb->display(), xvfb->pid(), "60", static_cast<int>(duration * kFrameRate));
      unpaced = runFfmpeg(xvfb->display(), xvfb->pid(), "1000", 600);
    }
  }
  // Unpaced, ffmpeg grabs about twice per change at 60 Hz, so its mean mixes changed and unchanged pictures,
  // where each of ours changed. This row changes the screen before each of its grabs; but the X server then
  // draws four times as often and ffmpeg's grabs wait behind the drawing, so it overstates ffmpeg's time (its
  // CPU per frame barely moves: an unchanged picture costs it about as much). The ratio stays with the row
  // above; this one shows how far apart the two readings are.
  FfmpegRun unpacedChanged;
  if (fullScreen && withFfmpeg) {
    FullScreenChanger changer(*window, kChangedEveryGrabRate);
    unpacedChanged = runFfmpeg(xvfb->display(), xvfb->pid(), "1000", 600);
  }
  const double frames = static_cast<double>(ours.latencies.size());
  double mean = 0;
  double meanSize = 0;
  for (double latency : ours.latencies) mean += latency / std::max(frames, 1.0);
  for (double size : ours.sizes) meanSize += size / std::max(frames, 1.0);
  std::printf("%-34s %8s %8s %8s %8s %12s %12s %9s\n", "capture + encode per frame", "median", "p99", "mean", "frames",
              "CPU ms/frame", "X CPU ms/fr", "KB/frame");
  std::printf("%-34s %6.2fms %6.2fms %6.2fms %8.0f %12.2f %12.2f %9.1f\n", "ours (driver + H264Encoder)",
              percentile(ours.latencies, 0.5), percentile(ours.latencies, 0.99), mean, frames,
              frames > 0 ? ours.cpu * 1000 / frames : 0, frames > 0 ? ours.serverCpu * 1000 / frames : 0,
              meanSize / 1000);
  std::printf("%-34s %6.2fms %6.2fms   (picture read and handed over)\n", "  of which: taken", percentile(ours.steps.taken, 0.5),
              percentile(ours.steps.taken, 0.99));
  std::printf("%-34s %6.2fms %6.2fms   (waiting for the encoding thread)\n", "  of which: waited", percentile(ours.steps.waited, 0.5),
              percentile(ours.steps.waited, 0.99));
  std::printf("%-34s %6.2fms %6.2fms   (conversion and x264)\n", "  of which: encoded", percentile(ours.steps.encoded, 0.5),
              percentile(ours.steps.encoded, 0.99));
  if (paced.ok) {
    std::printf("%-34s %8s %8s %8s %8d %12.2f %12.2f %9.1f   (QP %.1f; libx264 alone %.2f ms a frame)\n",
                "ffmpeg x11grab+libx264, 60 fps", "-", "-", "-", paced.frames, paced.cpu * 1000 / paced.frames,
                paced.serverCpu * 1000 / paced.frames, paced.meanSize / 1000, paced.meanQp, paced.encodeMs);
  }
  if (unpaced.ok) {
    const double perFrame = unpaced.rtime * 1000 / unpaced.frames;
    std::printf("%-34s %8s %8s %6.2fms %8d %12.2f %12.2f %9.1f   (QP %.1f; real time / frames)\n",
                "ffmpeg unpaced, one after another", "-", "-", perFrame, unpaced.frames,
                unpaced.cpu * 1000 / unpaced.frames, unpaced.serverCpu * 1000 / unpaced.frames,
                unpaced.meanSize / 1000, unpaced.meanQp);
  }
  if (unpacedChanged.ok) {
    const double perFrame = unpacedChanged.rtime * 1000 / unpacedChanged.frames;
    std::printf("%-34s %8s %8s %6.2fms %8d %12.2f %12.2f %9.1f   (QP %.1f; screen changed before every grab, %d Hz)\n",
                "ffmpeg unpaced, every grab changed", "-", "-", perFrame, unpacedChanged.frames,
                unpacedChanged.cpu * 1000 / unpacedChanged.frames,
                unpacedChanged.serverCpu * 1000 / unpacedChanged.frames, unpacedChanged.meanSize / 1000,
                unpacedChanged.meanQp, kChangedEveryGrabRate);
  }
  // ffmpeg tells only its mean time per frame, so each of our figures is set against that mean.
  if (unpaced.ok) {
    const double perFrame = unpaced.rtime * 1000 / unpaced.frames;
    std::printf("\nours / ffmpeg's mean per-frame latency: %.2f (our median), %.2f (our mean)   goal <= %.2f\n"
                "our p99 / ffmpeg's mean: %.2f (ffmpeg gives no distribution of its own to set it against)\n",
                percentile(ours.latencies, 0.5) / perFrame, mean / perFrame, fullScreen ? 0.60 : 0.80,
                percentile(ours.latencies, 0.99) / perFrame);
  }

  if (!withStill) return 0;
  const OurRun still = runOurs(xvfb->display(), xvfb->pid(), monitor, duration);
  std::printf("still screen, %.0f s: this process %.3f%% of a core, X server %.3f%%, %zu frames   goal < 1%%\n",
              still.wall, still.cpu * 100 / still.wall, still.serverCpu * 100 / still.wall, still.latencies.size());
  return 0;
}
