// What the phone's sound costs on this side, with a PulseAudio server whose default sink plays a test signal
// (run it through scripts/with-test-services.sh, which starts one with a null sink):
//   - CPU per second of sound: our AAC encoder alone on the signal, and the whole path (capture from the
//     default sink's monitor, PCM frames, AAC) while paplay plays the signal; beside the ffmpeg command doing
//     the same two jobs in the same run (`-c:a aac -b:a 128k` from a raw file, and from `-f pulse` on the
//     same monitor), whose figures include its own start-up;
//   - delay: from the moment the sink plays a sound (the capture's time for it) to the moment the buffer
//     holding it reaches the capture queue, and to the moment the AAC packet holding it leaves the encoder,
//     measured on the onsets of the signal's bursts. The AAC encoder alone needs 2048 samples after the end of
//     a packet's sound before it can hand the packet out: 43 to 64 ms after a sample, by where in its packet
//     the sample falls.
// The signal: bursts of a chord (0.4 s) over quiet pink-ish noise (0.6 s), 48 kHz stereo.
// Usage: audio_capture_bench [--seconds N]

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "base/serial_queue.h"
#include "platform/pulse/pulse_audio_capture.h"
#include "streaming/audio_encoder.h"

extern char** environ;

namespace {

using namespace velorine;
using streaming::AudioEncoder;
using streaming::AudioSampleBuffer;

constexpr int kRate = 48000;
constexpr double kBurstPeriod = 1.0;
constexpr double kBurstLength = 0.4;
constexpr float kOnsetThreshold = 0.2f;

double monotonicSeconds() { return std::chrono::duration<double>(base::Clock::now().time_since_epoch()).count(); }

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Interleaved stereo: a burst of a three-note chord every second, quiet noise in between.
std::vector<float> makeSignal(double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> out(frames * 2);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.005f, 0.005f);
  float smooth = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    smooth = 0.9f * smooth + noise(random);
    double value = smooth;
    if (std::fmod(t, kBurstPeriod) < kBurstLength) {
      for (double f : {440.0, 554.37, 659.25}) value += 0.15 * std::sin(2 * std::numbers::pi * f * t);
    }
    out[2 * i] = static_cast<float>(value);
    out[2 * i + 1] = static_cast<float>(0.8 * value);
  }
  return out;
}

void writeWav(const std::string& path, const std::vector<float>& samples) {
  std::ofstream file(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
  file.write("RIFF", 4);
  u32(36 + bytes);
  file.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(2);
  u32(kRate);
  u32(kRate * 8);
  u16(8);
  u16(32);
  file.write("data", 4);
  u32(bytes);
  file.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

void writeRaw(const std::string& path, const std::vector<float>& samples) {
  const auto bytes = static_cast<std::streamsize>(samples.size() * sizeof(float));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()), bytes);
}

pid_t spawn(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for `pid`; answers its CPU seconds, or a negative number when it failed.
double reap(pid_t pid) {
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return cpuSeconds(usage);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

// The streamer's audio path (PCM frame, AAC), with the delays it sees.
struct Pipeline final : streaming::AudioCaptureOutput {
  void captureDidOutputAudio(AudioSampleBuffer buffer) override {
    const double arrival = monotonicSeconds();
    std::lock_guard lock(mutex);
    bufferDelays.push_back(arrival - buffer.time);
    // Onsets: the first loud sample after a quiet stretch, by its index in the whole stream and its time.
    const auto* samples = reinterpret_cast<const float*>(buffer.data.data());
    const std::size_t frames = buffer.data.size() / 8;
    for (std::size_t i = 0; i < frames; ++i) {
      if (std::fabs(samples[2 * i]) >= kOnsetThreshold) {
        if (quietFrames > kRate / 5) onsets.push_back({totalFrames + i, buffer.time + static_cast<double>(i) / kRate});
        quietFrames = 0;
      } else {
        ++quietFrames;
      }
    }
    totalFrames += frames;

    auto pcm = streaming::pcmFrame(std::move(buffer), sequence++);
    if (!pcm) return ++skipped, void();
    if (!encoder) encoder = AudioEncoder::create(static_cast<int>(pcm->channels)).value();
    auto packets = encoder->encode(*pcm);
    if (!packets) return ++failures, void();
    const double out = monotonicSeconds();
    for (const auto& p : *packets) {
      // Packet k holds the stream's samples from k * 1024 on (the encoder hands out no priming packet).
      const std::size_t first = static_cast<std::size_t>(p.seq) * 1024;
      while (nextOnset < onsets.size() && onsets[nextOnset].index < first + 1024) {
        if (onsets[nextOnset].index >= first) packetDelays.push_back(out - onsets[nextOnset].time);
        ++nextOnset;
      }
      ++packetCount;
    }
  }
  void audioCaptureDidFail(std::string reason) override {
    std::lock_guard lock(mutex);
    failure = reason;
  }

  struct Onset {
    std::size_t index;
    double time;
  };
  std::mutex mutex;
  std::unique_ptr<AudioEncoder> encoder;
  std::uint32_t sequence = 0;
  std::size_t totalFrames = 0;
  std::size_t quietFrames = 0;
  std::vector<Onset> onsets;
  std::size_t nextOnset = 0;
  std::vector<double> bufferDelays;
  std::vector<double> packetDelays;
  std::size_t packetCount = 0;
  int skipped = 0;
  int failures = 0;
  std::string failure;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
  }
  av_log_set_level(AV_LOG_ERROR);
  const auto signal = makeSignal(seconds);
  const std::string dir = std::getenv("VELORINE_TEST_SCRATCH") ? std::getenv("VELORINE_TEST_SCRATCH") : "/tmp";
  const std::string wav = dir + "/audio-bench-" + std::to_string(getpid()) + ".wav";
  const std::string raw = dir + "/audio-bench-" + std::to_string(getpid()) + ".f32";
  writeWav(wav, signal);
  writeRaw(raw, signal);

  std::printf("Sound: %.0f s of 48 kHz stereo, chord bursts over quiet noise; AAC-LC 128 kbit/s\n\n", seconds);
  std::printf("%-44s %14s %10s\n", "CPU per second of sound", "ms CPU / s", "of a core");
  auto row = [&](const char* name, double cpu) {
    if (cpu < 0) return std::printf("%-44s %14s\n", name, "failed"), void();
    std::printf("%-44s %14.2f %9.2f%%\n", name, cpu / seconds * 1000, cpu / seconds * 100);
  };

  {  // The encoder alone, in 10 ms buffers as the capture hands them over.
    auto encoder = AudioEncoder::create(2).value();
    const double start = threadCpuSeconds();
    const std::size_t step = 480 * 2;
    std::uint32_t seq = 0;
    for (std::size_t at = 0; at + step <= signal.size(); at += step) {
      AudioSampleBuffer buffer{streaming::SampleFormat::float32, kRate, 2, 1.0 + static_cast<double>(seq) * 0.01,
                               base::Bytes(step * sizeof(float))};
      std::memcpy(buffer.data.data(), signal.data() + at, buffer.data.size());
      auto packets = encoder->encode(*streaming::pcmFrame(std::move(buffer), seq++));
      if (!packets) return std::fprintf(stderr, "encoding failed\n"), 1;
    }
    row("AudioEncoder alone", threadCpuSeconds() - start);
    row("  baseline: ffmpeg -c:a aac from a raw file",
        reap(spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", raw,
                    "-c:a", "aac", "-b:a", "128k", "-f", "null", "-"})));
  }

  auto pipeline = std::make_shared<Pipeline>();
  {  // Capture and encoding while the default sink plays the signal.
    auto queue = std::make_shared<base::SerialQueue>("bench.capture");
    auto capture = platform::PulseAudioCapture::create(pipeline, queue);
    const pid_t player = spawn({"paplay", "--latency-msec=20", wav});
    const double cpuBefore = processCpuSeconds();
    queue->sync([&] { capture->start(); });
    const double wallBefore = monotonicSeconds();
    const double cpuPlayer = reap(player);
    queue->sync([&] { capture->stop(); });
    const double wall = monotonicSeconds() - wallBefore;
    const double cpu = processCpuSeconds() - cpuBefore;
    if (cpuPlayer < 0) return std::fprintf(stderr, "paplay failed: is a PulseAudio server running?\n"), 1;
    std::lock_guard lock(pipeline->mutex);
    if (!pipeline->failure.empty()) return std::fprintf(stderr, "capture failed: %s\n", pipeline->failure.c_str()), 1;
    const double captured = static_cast<double>(pipeline->totalFrames) / kRate;
    std::printf("%-44s %14.2f %9.2f%%   (%.1f s captured in %.1f s)\n", "PulseAudioCapture + AudioEncoder",
                cpu / captured * 1000, cpu / captured * 100, captured, wall);
  }
  {
    const pid_t player = spawn({"paplay", "--latency-msec=20", wav});
    row("  baseline: ffmpeg -f pulse (monitor) -c:a aac",
        reap(spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "pulse", "-fragment_size", "3840", "-i",
                    "@DEFAULT_MONITOR@", "-t", std::to_string(seconds), "-c:a", "aac", "-b:a", "128k", "-f", "null",
                    "-"})));
    reap(player);
  }

  std::lock_guard lock(pipeline->mutex);
  std::printf("\n%-44s %10s %10s %10s %8s\n", "Delay from the sink", "median ms", "p95 ms", "max ms", "count");
  auto delays = [](const char* name, const std::vector<double>& values) {
    std::printf("%-44s %10.1f %10.1f %10.1f %8zu\n", name, percentile(values, 0.5) * 1000,
                percentile(values, 0.95) * 1000, percentile(values, 1.0) * 1000, values.size());
  };
  delays("to the capture queue (first sample of a buffer)", pipeline->bufferDelays);
  delays("to the AAC packet holding a burst's onset", pipeline->packetDelays);
  std::printf("%-44s %10.1f to %.1f\n", "  floor: the encoder's look-ahead", 2 * 1024.0 / kRate * 1000,
              3 * 1024.0 / kRate * 1000);
  std::printf("\n%zu packets, %d buffers skipped, %d encoder failures\n", pipeline->packetCount, pipeline->skipped,
              pipeline->failures);
  std::remove(wav.c_str());
  std::remove(raw.c_str());
  return 0;
}
