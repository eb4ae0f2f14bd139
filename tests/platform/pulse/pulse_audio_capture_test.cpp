// The PulseAudio capture against a real daemon: scripts/with-test-services.sh starts one of this run's own
// with the null sink "velorine_test_sink" as the default output and sets VELORINE_TEST_PULSE=1.

#include "platform/pulse/pulse_audio_capture.h"
#include "platform/pulse/pulse_curtain_audio.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/manual_executor.h"
#include "base/serial_queue.h"
#include "control/privacy_curtain.h"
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


// ---- the privacy curtain's sound ----

// `seconds` of what `sink`'s monitor carries, left channel; empty when it could not be recorded.
std::vector<float> recordMonitor(const std::string& sink, double seconds) {
  const auto bytes = static_cast<std::size_t>(seconds * 48000) * 8;
  const std::string command = "timeout 5 parec --latency-msec=20 -d " + sink +
                              ".monitor --format=float32le --rate=48000 --channels=2 --raw 2>/dev/null | head -c " +
                              std::to_string(bytes);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::vector<float> samples(bytes / sizeof(float));
  const std::size_t read = std::fread(samples.data(), 1, bytes, pipe);
  pclose(pipe);
  samples.resize(read / sizeof(float));
  return testing::channelOf(samples, 2, 0);
}

// The sink each playing stream is on, by stream index, from `pactl list short sink-inputs`.
std::map<std::string, std::string> streamSinks() {
  std::map<std::string, std::string> sinks;
  std::istringstream lines(pactl("list short sink-inputs").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, sink;
    if (fields >> index >> sink) sinks[index] = sink;
  }
  return sinks;
}

std::string trimmed(std::optional<std::string> text) {
  std::string s = text.value_or("");
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// What must come back exactly after the curtain: the default, each stream's sink, the output's volume and
// mute, and the streams' volumes.
struct SoundState {
  std::string defaultSink = trimmed(pactl("get-default-sink"));
  std::map<std::string, std::string> streams = streamSinks();
  std::string volume = trimmed(pactl(std::string("get-sink-volume ") + kTestSink));
  std::string mute = trimmed(pactl(std::string("get-sink-mute ") + kTestSink));
  std::string streamVolumes = trimmed(pactl("list sink-inputs | grep -E '^\\s*Volume:'"));
  bool operator==(const SoundState&) const = default;
};

class PulseCurtainAudioTest : public PulseAudioCaptureTest {
 protected:
  void TearDown() override {
    if (!IsSkipped()) {
      if (auto module = pactl("list short modules | grep velorine_curtain | cut -f1"); module && !module->empty()) {
        pactl("unload-module " + trimmed(module));
      }
    }
    PulseAudioCaptureTest::TearDown();
  }
  bool curtainSinkLoaded() { return trimmed(pactl("list short sinks")).find("velorine_curtain") != std::string::npos; }
};

TEST_F(PulseCurtainAudioTest, TheRoomHearsNothingWhileThePhoneStillHearsAndEverythingComesBack) {
  TonePlayer tone;
  ASSERT_TRUE(tone.started());
  Capture capture;
  capture.start();
  auto& recorder = *capture.recorder;
  ASSERT_TRUE(recorder.waitFor(10s, [&] { return recorder.seconds() >= 0.3; }));
  EXPECT_GT(testing::rms(recordMonitor(kTestSink, 0.3)), 0.2) << "the tone plays in the room before the curtain";
  const SoundState before;
  ASSERT_EQ(before.defaultSink, kTestSink);
  ASSERT_EQ(before.streams.size(), 1u);

  auto main = std::make_shared<base::ManualExecutor>();
  PulseCurtainAudio audio(main);
  const auto saved = main->sync([&] { return audio.silence({}); });
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], (control::SavedAudio{kTestSink, std::nullopt}));
  const auto toneStream = static_cast<std::uint32_t>(std::stoul(before.streams.begin()->first));
  EXPECT_EQ(saved[1], (control::SavedAudio{kTestSink, toneStream}));
  EXPECT_TRUE(main->sync([&] { return audio.isSilenced(saved); }));
  EXPECT_EQ(trimmed(pactl("get-default-sink")), PulseCurtainAudio::kCurtainSink);
  EXPECT_TRUE(main->sync([&] { return audio.silence(saved); }).empty()) << "nothing more to move";

  // The room: the output the tone played into carries silence.
  EXPECT_LT(testing::rms(recordMonitor(kTestSink, 0.3)), 1e-4);
  // The phone: the capture followed the default and still records the tone.
  std::size_t from = 0;
  {
    std::lock_guard lock(recorder.mutex);
    from = recorder.received.size();
  }
  ASSERT_TRUE(recorder.waitFor(10s, [&] {
    return recorder.received.size() > from + 50 && testing::rms(recorder.leftFrom(recorder.received.size() - 20)) > 0.2;
  })) << "the phone stopped hearing the tone";

  std::vector<control::SavedAudio> reversed(saved.rbegin(), saved.rend());
  EXPECT_TRUE(main->sync([&] { return audio.restore(reversed); }));
  EXPECT_EQ(SoundState{}, before);
  EXPECT_FALSE(curtainSinkLoaded());
  EXPECT_GT(testing::rms(recordMonitor(kTestSink, 0.3)), 0.2) << "the room hears the tone again";
}

TEST_F(PulseCurtainAudioTest, AStreamThatStartsUnderTheCurtainIsSilencedAndGoesHomeAfterwards) {
  auto main = std::make_shared<base::ManualExecutor>();
  PulseCurtainAudio audio(main);
  auto saved = main->sync([&] { return audio.silence({}); });
  ASSERT_EQ(saved.size(), 1u) << "only the default: nothing plays yet";
  int notices = 0;
  main->sync([&] { audio.watch([&] { ++notices; }); });
  // A player that insists on the room's output.
  TonePlayer tone(kTestSink);
  ASSERT_TRUE(tone.started());
  for (int i = 0; i < 100 && notices == 0; ++i) {
    std::this_thread::sleep_for(20ms);  // the server's notice crosses a thread; no virtual time for that
    main->runUntilIdle();
  }
  ASSERT_GT(notices, 0);
  const auto more = main->sync([&] { return audio.silence(saved); });
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].uid, kTestSink);
  EXPECT_LT(testing::rms(recordMonitor(kTestSink, 0.3)), 1e-4);
  saved.insert(saved.end(), more.begin(), more.end());
  main->sync([&] { audio.unwatch(); });
  const std::vector<control::SavedAudio> reversed(saved.rbegin(), saved.rend());
  EXPECT_TRUE(main->sync([&] { return audio.restore(reversed); }));
  EXPECT_EQ(trimmed(pactl("get-default-sink")), kTestSink);
  const auto testSinkIndex = trimmed(pactl("list short sinks | grep -w " + std::string(kTestSink) + " | cut -f1"));
  for (const auto& [index, sink] : streamSinks()) EXPECT_EQ(sink, testSinkIndex) << "stream " << index;
}

TEST_F(PulseCurtainAudioTest, ARunThatDiedWithTheCurtainUpIsRepairedAtTheNextLaunch) {
  TonePlayer tone;
  ASSERT_TRUE(tone.started());
  const SoundState before;
  std::optional<std::string> stored;
  control::SavedAudioStore store{[&](bool& unreadable) {
                                   unreadable = false;
                                   return stored;
                                 },
                                 [&](const std::optional<std::string>& text) { stored = text; }};
  {
    // The first run: its curtain goes up, and the run ends without lowering it (its services are simply
    // gone, as when the process is killed: the null sink is the server's and stays).
    auto main = std::make_shared<base::ManualExecutor>();
    auto audio = std::make_shared<PulseCurtainAudio>(main);
    const auto saved = main->sync([&] { return audio->silence({}); });
    store.write(control::encodeSavedAudio(saved));
  }
  ASSERT_TRUE(stored);
  EXPECT_EQ(trimmed(pactl("get-default-sink")), PulseCurtainAudio::kCurtainSink);
  EXPECT_LT(testing::rms(recordMonitor(kTestSink, 0.3)), 1e-4);

  // The next launch.
  auto main = std::make_shared<base::ManualExecutor>();
  control::PrivacyCurtain::Services services;
  services.main = main;
  services.audio = std::make_shared<PulseCurtainAudio>(main);
  services.savedAudioStore = store;
  auto curtain = main->sync([&] { return control::PrivacyCurtain::create(services); });
  EXPECT_EQ(stored, std::nullopt);
  EXPECT_EQ(SoundState{}, before);
  EXPECT_FALSE(curtainSinkLoaded());
}

}  // namespace
}  // namespace velorine::platform
