// The PulseAudio capture against a real daemon: scripts/with-test-services.sh starts one of this run's own
// with the null sink "velorine_test_sink" as the default output and sets VELORINE_TEST_PULSE=1.

#include "platform/pulse/pulse_audio_capture.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/serial_queue.h"
#include "streaming/audio_encoder.h"
#include "streaming/h264_encoder.h"
#include "streaming/screen_streamer.h"
#include "support/audio_signal.h"
#include "support/pulse_tone.h"

namespace velorine::platform {
namespace {

using namespace std::chrono_literals;
using streaming::AudioSampleBuffer;
using testing::TonePlayer;

constexpr char kTestSink[] = "velorine_test_sink";

double monotonicSeconds() { return std::chrono::duration<double>(base::Clock::now().time_since_epoch()).count(); }

// Runs pactl with `arguments`; answers its output, or none when it failed.
std::optional<std::string> pactl(const std::string& arguments) {
  FILE* pipe = popen(("pactl " + arguments + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// What the capture delivered, with the moment each buffer reached the queue.
struct Recorder final : streaming::AudioCaptureOutput {
  struct Received {
    AudioSampleBuffer buffer;
    double arrival = 0;
  };

  void captureDidOutputAudio(AudioSampleBuffer buffer) override {
    std::lock_guard lock(mutex);
    received.push_back({std::move(buffer), monotonicSeconds()});
    changed.notify_all();
  }
  void audioCaptureDidFail(std::string reason) override {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(reason));
    changed.notify_all();
  }

  template <class Predicate>
  bool waitFor(std::chrono::seconds timeout, Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return predicate(); });
  }
  // Call with `mutex` held.
  double seconds() const {
    double total = 0;
    for (const auto& r : received) total += static_cast<double>(r.buffer.data.size()) / (8.0 * 48000);
    return total;
  }
  // The left channel of the buffers from `first` on. Call with `mutex` held.
  std::vector<float> leftFrom(std::size_t first) const {
    std::vector<float> out;
    for (std::size_t i = first; i < received.size(); ++i) {
      const auto& data = received[i].buffer.data;
      std::vector<float> samples(data.size() / sizeof(float));
      std::memcpy(samples.data(), data.data(), samples.size() * sizeof(float));
      auto left = testing::channelOf(samples, 2, 0);
      out.insert(out.end(), left.begin(), left.end());
    }
    return out;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Received> received;
  std::vector<std::string> failures;
};

// A capture made, started and stopped on a capture queue of its own, as the streamer does.
struct Capture {
  Capture() { driver = PulseAudioCapture::create(recorder, queue); }
  ~Capture() { stop(); }
  void start() { queue->sync([this] { driver->start(); }); }
  void stop() { queue->sync([this] { driver->stop(); }); }

  std::shared_ptr<base::SerialQueue> queue = std::make_shared<base::SerialQueue>("test.capture");
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<streaming::AudioCaptureDriver> driver;
};

class PulseAudioCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { VELORINE_REQUIRE_TEST_PULSE(); }
  void TearDown() override {
    if (IsSkipped()) return;
    pactl(std::string("set-default-sink ") + kTestSink);
    if (!otherModule_.empty()) pactl("unload-module " + otherModule_);
  }

  // A second null sink; answers its name.
  std::string addSink() {
    const std::string name = "velorine_test_other";
    auto module = pactl("load-module module-null-sink sink_name=" + name + " rate=48000 channels=2");
    EXPECT_TRUE(module) << "pactl load-module failed";
    if (module) otherModule_ = module->substr(0, module->find('\n'));
    return name;
  }
  void removeSink() {
    ASSERT_TRUE(pactl("unload-module " + otherModule_));
    otherModule_.clear();
  }

  // Records the default sink, which plays nothing, then runs `change` and expects the tone to arrive.
  void expectToneAfter(const std::function<void()>& change) {
    Capture capture;
    capture.start();
    auto& recorder = *capture.recorder;
    ASSERT_TRUE(recorder.waitFor(10s, [&] { return recorder.seconds() >= 0.3; }));
    {
      std::lock_guard lock(recorder.mutex);
      EXPECT_LT(testing::rms(recorder.leftFrom(0)), 0.001) << "the tone was there before the change";
    }
    change();
    const auto toneArrived = [&] {
      const auto& r = recorder.received;
      return r.size() >= 5 && testing::rms(recorder.leftFrom(r.size() - 5)) > 0.3;
    };
    EXPECT_TRUE(recorder.waitFor(10s, toneArrived)) << "recording did not go on from the new default sink";
    std::lock_guard lock(recorder.mutex);
    EXPECT_TRUE(recorder.failures.empty()) << recorder.failures.front();
  }

 private:
  std::string otherModule_;
};

TEST_F(PulseAudioCaptureTest, BuffersAreStereoFloatsAt48kHzTimedOnTheMonotonicClock) {
  TonePlayer tone;
  ASSERT_TRUE(tone.started());
  Capture capture;
  capture.start();
  ASSERT_TRUE(capture.recorder->waitFor(10s, [&] { return capture.recorder->seconds() >= 1.0; }))
      << "no sound captured";
  capture.stop();

  std::lock_guard lock(capture.recorder->mutex);
  ASSERT_TRUE(capture.recorder->failures.empty()) << capture.recorder->failures.front();
  const auto& received = capture.recorder->received;
  double expected = received.front().buffer.time;
  for (const auto& r : received) {
    const auto& b = r.buffer;
    EXPECT_EQ(b.format, streaming::SampleFormat::float32);
    EXPECT_EQ(b.sampleRate, 48000);
    EXPECT_EQ(b.channels, 2);
    EXPECT_TRUE(streaming::pcmFrame(b, 0)) << "a buffer the encoder does not take: " << b.data.size() << " bytes";
    // Each buffer is heard close to when it reached the queue (a monitor may hand sound over up to the sink's
    // latency before it is heard), and its time follows on from the previous buffer's. Each time is read off
    // the clock when the sound is taken, so a busy machine puts some milliseconds of jitter on it; what matters
    // is that each buffer follows on from the one before it, far inside the encoder's 0.25 s gap.
    EXPECT_LT(b.time, r.arrival + 0.03);
    EXPECT_GT(b.time, r.arrival - 0.2);
    EXPECT_NEAR(b.time, expected, 0.05);
    expected = b.time + static_cast<double>(b.data.size()) / 8.0 / 48000;
  }
}

// The whole path the phone's sound takes on this side: a tone played into the default sink, captured, encoded
// by a streamer that also streams a picture, and decoded as the phone decodes it.
TEST_F(PulseAudioCaptureTest, AToneInTheDefaultSinkReachesThePhoneAtItsFrequencyAndLevel) {
  TonePlayer tone;
  ASSERT_TRUE(tone.started());

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<protocol::AudioFrame> packets;
  std::vector<streaming::StreamerError> errors;
  streaming::ScreenStreamer::Environment environment;
  environment.queue = std::make_shared<base::SerialQueue>(streaming::ScreenStreamer::kQueueLabel);
  environment.makeEncoder = [](const streaming::VideoEncoderSettings& settings) {
    return streaming::H264Encoder::create(settings);
  };
  environment.makeAudioCapture = &PulseAudioCapture::create;
  streaming::ScreenStreamer::Callbacks callbacks;
  callbacks.onAudio = [&](protocol::AudioFrame packet) {
    std::lock_guard lock(mutex);
    packets.push_back(std::move(packet));
    changed.notify_all();
  };
  callbacks.onError = [&](const streaming::StreamerError& error) {
    std::lock_guard lock(mutex);
    errors.push_back(error);
    changed.notify_all();
  };
  streaming::ScreenStreamer::Config config;
  config.capturesAudio = true;
  auto streamer = streaming::ScreenStreamer::create(config, std::move(environment), std::move(callbacks));
  streaming::SyntheticSource source{64, 64, [](const protocol::UnitRect&) -> std::optional<streaming::PixelBuffer> {
                                      return streaming::PixelBuffer::allocate(64, 64);
                                    }};
  std::promise<std::optional<streaming::StreamerError>> started;
  streamer->start(source, [&](std::optional<streaming::StreamerError> error) { started.set_value(error); });
  ASSERT_EQ(started.get_future().get(), std::nullopt);

  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return packets.size() >= 100 || !errors.empty(); }));
  }
  streamer->stop();
  streamer.reset();  // its queue ends with it: nothing is delivered after this

  ASSERT_TRUE(errors.empty()) << errors.front().description();
  ASSERT_GE(packets.size(), 100u);
  testing::AacDecoder decoder;
  std::vector<float> decoded;
  for (std::size_t k = 0; k < packets.size(); ++k) {
    EXPECT_EQ(packets[k].seq, k);
    auto samples = decoder.decode(packets[k]);
    ASSERT_TRUE(samples);
    decoded.insert(decoded.end(), samples->begin(), samples->end());
  }
  for (int channel : {0, 1}) {
    const auto one = testing::channelOf(decoded, 2, channel);
    const std::span<const float> lastSecond(one.end() - 48000, one.end());
    EXPECT_NEAR(testing::toneFrequency(lastSecond, 48000), TonePlayer::kFrequency, 1.0);
    EXPECT_NEAR(20 * std::log10(testing::rms(lastSecond) / (TonePlayer::kAmplitude / std::sqrt(2.0))), 0.0, 1.0) << "dB off";
  }
}

TEST_F(PulseAudioCaptureTest, RecordingMovesWithTheDefaultSink) {
  const std::string other = addSink();
  TonePlayer tone(other);
  ASSERT_TRUE(tone.started());
  expectToneAfter([&] { ASSERT_TRUE(pactl("set-default-sink " + other)); });
}

TEST_F(PulseAudioCaptureTest, WhenTheRecordedSinkGoesAwayRecordingGoesOnFromTheNewDefault) {
  const std::string other = addSink();
  ASSERT_TRUE(pactl("set-default-sink " + other));
  TonePlayer tone(kTestSink);  // which becomes the default again when the other goes
  ASSERT_TRUE(tone.started());
  expectToneAfter([&] { removeSink(); });
}

TEST(PulseAudioCaptureWithoutServerTest, ReportsThatThereIsNoSoundServerOnce) {
  const char* previous = std::getenv("PULSE_SERVER");
  const std::string saved = previous ? previous : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/velorine-test-socket", 1);
  {
    Capture capture;
    capture.start();
    auto& recorder = *capture.recorder;
    EXPECT_TRUE(recorder.waitFor(10s, [&] { return !recorder.failures.empty(); }));
    // Once libpulse's thread has ended, whatever it reported has reached the queue.
    capture.stop();
    capture.queue->sync([] {});
    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.failures.size(), 1u);
    EXPECT_NE(recorder.failures[0].find("No sound server"), std::string::npos) << recorder.failures[0];
    EXPECT_TRUE(recorder.received.empty());
  }
  if (previous) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

}  // namespace
}  // namespace velorine::platform
