/*
 * Checks how the send window limits audio that has been sent but not yet acknowledged. Packets are
 * offered through admit, which records the accepted ones in pending, and acknowledge removes them
 * and moves roundTrip. That estimate in turn sets how many seconds of sound may be pending, beside
 * fixed limits on packets and bytes. Times are passed in as plain seconds, so no test waits on a
 * clock.
 */
#include "streaming/audio_send_window.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velorine::streaming {
namespace {

// The defaults describe 1024 / 48000 s, about 21.3 ms of sound, whatever the byte count, so a test
// can vary size and playing time independently.
protocol::AudioFrame aacPacket(std::uint32_t seq, std::size_t bytes = 300) {
  protocol::AudioFrame frame;
  frame.seq = seq;
  frame.time = seq * 1024.0 / 48000.0;
  frame.rate = 48000;
  frame.channels = 2;
  frame.samples = base::Bytes(bytes, 0x5a);
  frame.codec = "aac";
  frame.frameCount = 1024;
  return frame;
}

// One mono sample of PCM: almost no playing time, so only the byte and packet limits can refuse it.
protocol::AudioFrame tinyPcm(std::uint32_t seq) {
  protocol::AudioFrame frame = aacPacket(seq, 4);
  frame.codec = "pcm";
  frame.channels = 1;
  frame.frameCount.reset();
  return frame;
}

// Nothing is acknowledged here, so the loop ends at the first refusal. That refused packet is seq,
// hence the minus one.
int admittedInARow(AudioSendWindow& window) {
  std::uint32_t seq = 1;
  while (window.admit(aacPacket(seq), 10.0)) ++seq;
  return static_cast<int>(seq - 1);
}

TEST(AudioSendWindowTest, RoundTripSizesHowMuchSoundMayBeInFlight) {
  struct Case {
    double roundTrip;
    int admitted;
  };
  // The budget is 0.3 s plus three round trips, and only whole packets fit: 0.9 s / 21.33 ms is
  // 42.19, so 42 are admitted. NaN ends at the floor's count.
  const Case cases[] = {
      {0.2, 42},   // budget 0.9 s
      {0.1, 35},   // 0.6 s raised to the floor of 0.75 s
      {0.6, 93},   // 2.1 s cut to the ceiling of 2.0 s
      {std::numeric_limits<double>::quiet_NaN(), 35},
  };
  for (const auto& c : cases) {
    AudioSendWindow window;
    window.roundTrip = c.roundTrip;
    EXPECT_EQ(admittedInARow(window), c.admitted) << "round trip " << c.roundTrip;
    EXPECT_EQ(window.pending.size(), static_cast<std::size_t>(c.admitted));
  }
}

TEST(AudioSendWindowTest, RefusedPacketsChangeNothing) {
  struct Case {
    const char* name;
    protocol::AudioFrame frame;
  };
  // Sequence 9 is not pending, so only the altered field can cause the refusal.
  auto wrongFrameCount = aacPacket(9);
  wrongFrameCount.frameCount = 960;
  auto wrongRate = aacPacket(9);
  wrongRate.rate = 44100;
  const Case cases[] = {
      {"duplicate sequence number", aacPacket(1)},
      {"frameCount other than 1024", wrongFrameCount},
      {"rate other than 48 kHz", wrongRate},
  };
  for (const auto& c : cases) {
    AudioSendWindow window;
    ASSERT_TRUE(window.admit(aacPacket(1), 3.0));
    const auto before = window.pending.size();
    EXPECT_FALSE(window.admit(c.frame, 4.0)) << c.name;
    EXPECT_EQ(window.pending.size(), before) << c.name;
    // An unchanged time shows that the duplicate did not overwrite the first packet's entry.
    EXPECT_EQ(window.pending.at(1).sent, 3.0) << c.name;
  }
}

TEST(AudioSendWindowTest, AtMost256PacketsWhateverTheBudget) {
  AudioSendWindow window;
  window.roundTrip = 0.6;
  for (std::uint32_t seq = 1; seq <= 256; ++seq) ASSERT_TRUE(window.admit(tinyPcm(seq), 1.0)) << seq;
  EXPECT_FALSE(window.admit(tinyPcm(257), 1.0));
  // Acknowledging from the middle frees a place too; order does not matter.
  window.acknowledge(17, 1.1);
  EXPECT_TRUE(window.admit(tinyPcm(257), 1.2));
}

TEST(AudioSendWindowTest, AtMost256KiBOfSamplesInFlight) {
  AudioSendWindow window;
  window.roundTrip = 0.6;
  // 32 packets of 8192 bytes fill 262,144 exactly.
  for (std::uint32_t seq = 1; seq <= 32; ++seq) ASSERT_TRUE(window.admit(aacPacket(seq, 8192), 1.0)) << seq;
  // Those 32 packets last only 0.68 s of the 2 s budget, so the bytes decide.
  EXPECT_FALSE(window.admit(tinyPcm(33), 1.0));
}

TEST(AudioSendWindowTest, AcknowledgementRefinesTheRoundTrip) {
  struct Case {
    double ackAfter;
    double roundTrip;
  };
  // Each sample weighs one fifth: 0.8 x 0.2 + 0.2 x 0.5 = 0.26.
  const Case cases[] = {
      {0.5, 0.26},
      {3.0, 0.56},   // the sample counts as 2 s
      {-1.0, 0.16},  // a time before the sending counts as 0
  };
  for (const auto& c : cases) {
    AudioSendWindow window;
    ASSERT_TRUE(window.admit(aacPacket(7), 100.0));
    window.acknowledge(7, 100.0 + c.ackAfter);
    EXPECT_NEAR(window.roundTrip, c.roundTrip, 1e-12) << c.ackAfter;
    EXPECT_TRUE(window.pending.empty());
  }
}

TEST(AudioSendWindowTest, UnknownAcknowledgementChangesNothing) {
  AudioSendWindow window;
  ASSERT_TRUE(window.admit(aacPacket(7), 100.0));
  window.acknowledge(8, 100.5);
  EXPECT_EQ(window.roundTrip, 0.2);
  EXPECT_EQ(window.pending.size(), 1u);
}

TEST(AudioSendWindowTest, AcknowledgedSoundFreesItsPlace) {
  AudioSendWindow window;
  EXPECT_EQ(admittedInARow(window), 42);
  window.acknowledge(1, 10.1);  // round trip 0.18: budget 0.84 s, 41 packets pending
  EXPECT_NEAR(window.inFlightDuration(), 41 * 1024.0 / 48000.0, 1e-9);
  // The quick acknowledgement shrank the budget by more than the one packet it released.
  EXPECT_FALSE(window.admit(aacPacket(100), 10.2));  // 39 fit in 0.84 s, 41 are pending
}

}  // namespace
}  // namespace velorine::streaming
