// A paired phone asks for the sound over real TLS on loopback while a tone plays into this run's PulseAudio
// null sink: it is told the sound is on, hears the tone as AAC packets it decodes with the packets' own
// configuration and acknowledges; when it stops acknowledging, the sound stops at the send window while the
// picture goes on, and comes back with the acknowledgements; switching the sound off ends it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "e2e/end_to_end.h"
#include "platform/pulse/pulse_audio_capture.h"
#include "support/audio_signal.h"
#include "support/pulse_tone.h"

namespace velorine::testing {
namespace {

using namespace std::chrono_literals;
using protocol::server::AudioState;

constexpr double kPacketSeconds = 1024.0 / 48000;

double monotonicSeconds() { return std::chrono::duration<double>(base::Clock::now().time_since_epoch()).count(); }

std::optional<streaming::PixelBuffer> grey(const protocol::UnitRect&) {
  auto buffer = streaming::PixelBuffer::allocate(64, 64);
  std::fill(buffer.data, buffer.data + 64 * 64 * 4, std::uint8_t{128});
  return buffer;
}

// Reads until the next `audioState` and returns it.
std::optional<AudioState> nextAudioState(Phone& phone) {
  std::optional<AudioState> state;
  phone.readUntil([&](const Phone::Incoming& in) {
    if (const auto* told = messageOf<AudioState>(in)) state = *told;
    return state.has_value();
  });
  return state;
}

TEST(AudioEndToEndTest, APhoneHearsTheToneWithinItsSendWindowUntilItSwitchesTheSoundOff) {
  VELORINE_REQUIRE_TEST_PULSE();
  TonePlayer tone;
  ASSERT_TRUE(tone.started());
  EndToEndHost host({.screen = {64, 64, grey}, .makeAudioCapture = &platform::PulseAudioCapture::create});
  std::string why;
  auto phone = Phone::connect(host, &why);
  ASSERT_NE(phone, nullptr) << why;
  ASSERT_TRUE(phone->readUntil(isSharing));

  ASSERT_TRUE(phone->send(protocol::client::AudioEnabled{true}));
  EXPECT_EQ(nextAudioState(*phone), (AudioState{true, std::nullopt}));
  EXPECT_TRUE(phone->audio.empty()) << "sound before the answer";

  // Three seconds of sound, each packet acknowledged as it comes.
  ASSERT_TRUE(phone->readUntil([&](const Phone::Incoming& in) {
    if (messageOf<protocol::server::Audio>(in)) {
      // Timed on the host's monotonic clock when its sound was in the sink, a moment before it arrives.
      const double age = monotonicSeconds() - phone->audio.back().time;
      EXPECT_TRUE(age > -0.1 && age < 2.0) << "a packet timed " << age << " s before it arrived";
    }
    return phone->audio.size() >= 141;
  })) << "heard " << phone->audio.size() << " packets";
  AacDecoder decoder;
  std::vector<float> decoded;
  for (std::size_t k = 0; k < phone->audio.size(); ++k) {
    const auto& packet = phone->audio[k];
    SCOPED_TRACE(k);
    EXPECT_EQ(packet.seq, k);
    EXPECT_EQ(packet.codec, "aac");
    EXPECT_EQ(packet.frameCount, 1024);
    EXPECT_EQ(packet.channels, 2);
    // Every packet carries the AudioSpecificConfig: AAC-LC, 48 kHz, two channels (then libavcodec's note
    // that no SBR follows).
    ASSERT_TRUE(packet.cookie && packet.cookie->size() >= 2);
    EXPECT_EQ(packet.cookie->at(0), 0x11);
    EXPECT_EQ(packet.cookie->at(1), 0x90);
    EXPECT_EQ(packet.cookie, phone->audio[0].cookie);
    if (k > 0) EXPECT_GT(packet.time, phone->audio[k - 1].time + kPacketSeconds / 2);
    const auto samples = decoder.decode(packet);
    ASSERT_TRUE(samples);
    decoded.insert(decoded.end(), samples->begin(), samples->end());
  }
  const auto left = channelOf(decoded, 2, 0);
  const std::span<const float> lastHalfSecond(left.end() - 24000, left.end());
  EXPECT_NEAR(toneFrequency(lastHalfSecond, 48000), TonePlayer::kFrequency, 5.0);
  EXPECT_NEAR(20 * std::log10(rms(lastHalfSecond) / (TonePlayer::kAmplitude / std::sqrt(2.0))), 0.0, 1.5)
      << "dB off";

  // Unacknowledged, the sound stops once the window is full, whatever its round trip made it (0.75 to 2 s,
  // 35 to 93 packets), and the picture goes on.
  phone->acknowledgesAudio = false;
  const std::size_t acknowledged = phone->audio.size();
  auto lastSound = std::chrono::steady_clock::now();
  std::size_t heard = acknowledged;
  int framesSinceSound = 0;
  ASSERT_TRUE(phone->readUntil([&](const Phone::Incoming&) {
    if (phone->audio.size() != heard) {
      heard = phone->audio.size();
      lastSound = std::chrono::steady_clock::now();
      framesSinceSound = 0;
    }
    ++framesSinceSound;
    return std::chrono::steady_clock::now() - lastSound > 1s && framesSinceSound > 5;
  })) << "the sound went on without acknowledgements";
  const std::size_t unacknowledged = phone->audio.size() - acknowledged;
  EXPECT_GE(unacknowledged, 35u);
  EXPECT_LE(unacknowledged, 93u);

  // Acknowledged late, the window reopens; what came meanwhile was dropped, not kept for later.
  phone->acknowledgesAudio = true;
  for (std::size_t k = acknowledged; k < phone->audio.size(); ++k) {
    ASSERT_TRUE(phone->send(protocol::client::AudioAck{phone->audio[k].seq}));
  }
  const std::size_t beforeReopening = phone->audio.size();
  ASSERT_TRUE(phone->readUntil([&](const Phone::Incoming&) { return phone->audio.size() >= beforeReopening + 47; }))
      << "the window did not reopen";
  EXPECT_GT(phone->audio[beforeReopening].seq, phone->audio[beforeReopening - 1].seq + 40);
  EXPECT_GT(phone->audio[beforeReopening].time, phone->audio[beforeReopening - 1].time + 40 * kPacketSeconds);

  // Switched off: the answer, then the picture without sound.
  ASSERT_TRUE(phone->send(protocol::client::AudioEnabled{false}));
  EXPECT_EQ(nextAudioState(*phone), (AudioState{false, std::nullopt}));
  const std::size_t heardBeforeOff = phone->audio.size();
  const int framesBeforeOff = phone->videoFrames;
  ASSERT_TRUE(phone->readUntil([&](const Phone::Incoming&) { return phone->videoFrames >= framesBeforeOff + 30; }));
  EXPECT_EQ(phone->audio.size(), heardBeforeOff) << "sound after it was switched off";
}

}  // namespace
}  // namespace velorine::testing
