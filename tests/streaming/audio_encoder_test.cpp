/*
 * Tests how captured sound becomes numbered, timed packets, first as raw PCM frames and then as
 * AAC. The helpers build float buffers, pass them through pcmFrame, and hand the frames to an
 * AudioEncoder, which holds samples back until a packet of 1,024 frames is full. One group of
 * tests reads the packets' own fields: number, time, cookie and count. The other decodes them and
 * measures the sound, because right fields could still go with shifted or damaged audio. An
 * encoder keeps its clock and numbering between calls, so the order and times of the buffers fed
 * to it are part of each test.
 */
#include "streaming/audio_encoder.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "support/audio_signal.h"

namespace velorine::streaming {
namespace {

using protocol::AudioFrame;

// About 21.33 ms, so packet edges do not line up with the 10 ms buffers: two buffers hold 960
// frames, and the third fills the first packet with 416 left over.
constexpr double kPacketSeconds = 1024.0 / 48000.0;

base::Bytes bytesOf(const std::vector<float>& samples) {
  base::Bytes out(samples.size() * sizeof(float));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// The bytes are filler for format checks, not meaningful sound. Any format but int16 is sized at 4
// bytes a sample, so a row with the format `other` has a plausible length and differs from a good
// one in its format alone.
AudioSampleBuffer buffer(std::size_t frames, int channels = 2, double time = 1.0, int rate = 48000,
                         SampleFormat format = SampleFormat::float32) {
  const std::size_t sampleBytes = format == SampleFormat::int16 ? 2 : 4;
  return {format, rate, channels, time, base::Bytes(frames * static_cast<std::size_t>(channels) * sampleBytes, 0x11)};
}

// A PCM frame of `samples` (interleaved), as pcmFrame makes it.
AudioFrame pcm(const std::vector<float>& samples, int channels, double time, std::uint32_t seq = 0) {
  auto frame = pcmFrame({SampleFormat::float32, 48000, channels, time, bytesOf(samples)}, seq);
  // A refused buffer marks the test failed but still gives back an empty frame, so the helper can
  // be used inside expressions.
  EXPECT_TRUE(frame.has_value());
  return frame.value_or(AudioFrame{});
}

AudioFrame silence(std::size_t frames, int channels, double time) {
  return pcm(std::vector<float>(frames * static_cast<std::size_t>(channels), 0.0f), channels, time);
}

std::unique_ptr<AudioEncoder> makeEncoder(int channels) {
  auto encoder = AudioEncoder::create(channels);
  EXPECT_TRUE(encoder.hasValue());
  // Null after a failure, so callers assert the pointer before they dereference it.
  return encoder ? std::move(*encoder) : nullptr;
}

std::vector<AudioFrame> encodeOk(AudioEncoder& encoder, const AudioFrame& frame) {
  auto packets = encoder.encode(frame);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(packets.hasValue()) << packets.error().description();
  return packets ? std::move(*packets) : std::vector<AudioFrame>{};
}

// `buffers` 10 ms buffers of a 1 kHz tone of peak 0.5, the first at `time`; answers the packets they gave.
std::vector<AudioFrame> encodeTone(AudioEncoder& encoder, int channels, int buffers, double time) {
  std::vector<AudioFrame> packets;
  for (int i = 0; i < buffers; ++i) {
    // The last argument moves on by 480 frames a buffer, which keeps the tone continuous; starting
    // each buffer afresh could add clicks at the joins.
    auto samples = testing::sineFrames(1000, 0.5, channels, 480, static_cast<std::size_t>(i) * 480);
    for (auto& p : encodeOk(encoder, pcm(samples, channels, time + 0.01 * i))) packets.push_back(std::move(p));
  }
  return packets;
}

TEST(PcmFrameTest, TakesOnlyFloat48kBuffersOfOneToTwoChannelsAndAtMost9600Frames) {
  struct Case {
    const char* name;
    AudioSampleBuffer in;
    bool taken;
  };
  // The limit of 9,600 frames is 0.2 s. The last two rows are written out because buffer() cannot
  // make them: zero channels would give it no bytes at all, and it produces whole frames, while
  // 480 * 8 + 4 bytes leaves half a stereo frame over.
  const Case cases[] = {
      {"stereo fragment", buffer(480), true},
      {"mono, one frame", buffer(1, 1), true},
      {"9,600 frames", buffer(9600), true},
      {"9,601 frames", buffer(9601), false},
      {"no frames", buffer(0), false},
      {"44.1 kHz", buffer(441, 2, 1.0, 44100), false},
      {"16-bit integers", buffer(480, 2, 1.0, 48000, SampleFormat::int16), false},
      {"other sample format", buffer(480, 2, 1.0, 48000, SampleFormat::other), false},
      {"three channels", buffer(480, 3), false},
      {"no channels", {SampleFormat::float32, 48000, 0, 1.0, base::Bytes(16)}, false},
      {"a frame cut short", {SampleFormat::float32, 48000, 2, 1.0, base::Bytes(480 * 8 + 4)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes data = c.in.data;
    auto frame = pcmFrame(c.in, 7);
    ASSERT_EQ(frame.has_value(), c.taken);
    if (!frame) continue;
    EXPECT_EQ(frame->seq, 7u);
    EXPECT_EQ(frame->time, c.in.time);
    EXPECT_EQ(frame->rate, 48000);
    EXPECT_EQ(frame->channels, c.in.channels);
    EXPECT_EQ(frame->samples, data);
    EXPECT_EQ(frame->codec, "pcm");
    EXPECT_FALSE(frame->frameCount);
    EXPECT_FALSE(frame->cookie);
    EXPECT_TRUE(frame->isValid());
  }
}

TEST(AudioEncoderTest, MakesEncodersForOneOrTwoChannelsOnly) {
  EXPECT_TRUE(AudioEncoder::create(1).hasValue());
  EXPECT_TRUE(AudioEncoder::create(2).hasValue());
  for (int channels : {0, 3, -1}) {
    auto encoder = AudioEncoder::create(channels);
    ASSERT_FALSE(encoder.hasValue()) << channels;
    EXPECT_EQ(encoder.error().code, AudioEncoder::CodecError::Code::unavailable);
  }
}

TEST(AudioEncoderTest, ShortBuffersGiveNothingAndTheFirstPacketIsNumberedZeroAtTheFirstBufferTime) {
  auto encoder = makeEncoder(2);
  ASSERT_TRUE(encoder);
  // Buffer times wander around their nominal 10 ms steps, as a capture's estimates do.
  const double jitter[] = {0.0, 0.0031, -0.002, 0.004, 0.0, -0.001, 0.002, 0.0};
  std::vector<AudioFrame> packets;
  int buffers = 0;
  // The bound of 50 turns an encoder that never gives a packet into a failure instead of an
  // endless loop.
  while (packets.empty() && buffers < 50) {
    const double time = 100.0 + 0.01 * buffers + jitter[buffers % 8];
    packets = encodeOk(*encoder, silence(480, 2, time));
    ++buffers;
  }
  EXPECT_GT(buffers, 1) << "a single 10 ms buffer cannot complete a packet";
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].seq, 0u);
  // Compared exactly: the first buffer has no jitter, and its time must be taken over as it is,
  // not worked back from the later buffer that completed the packet.
  EXPECT_EQ(packets[0].time, 100.0);
}

TEST(AudioEncoderTest, PacketsAreWellFormedAndAllCarryTheAudioSpecificConfig) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    auto encoder = makeEncoder(channels);
    ASSERT_TRUE(encoder);
    const auto packets = encodeTone(*encoder, channels, 40, 5.0);
    // 40 buffers are 19,200 frames, or 18 whole packets' worth; with two held back by the encoder
    // that leaves 16, so 10 is a loose floor.
    ASSERT_GE(packets.size(), 10u);
    for (const auto& p : packets) {
      EXPECT_EQ(p.codec, "aac");
      EXPECT_EQ(p.frameCount, 1024);
      EXPECT_EQ(p.channels, channels);
      EXPECT_TRUE(p.isValid());
      ASSERT_TRUE(p.cookie);
      EXPECT_EQ(*p.cookie, *packets[0].cookie);
    }
    // AudioSpecificConfig: 5 bits object type (2, AAC LC), 4 bits rate index (3, 48 kHz), 4 bits channels.
    const auto& asc = *packets[0].cookie;
    ASSERT_GE(asc.size(), 2u);
    // For stereo the fields give 0x1190 (2 << 11, 3 << 7, 2 << 3), for mono 0x1188. The lowest
    // three bits are not checked.
    const unsigned bits = (unsigned{asc[0]} << 8) | asc[1];
    EXPECT_EQ(bits >> 11, 2u);
    EXPECT_EQ((bits >> 7) & 0xF, 3u);
    EXPECT_EQ((bits >> 3) & 0xF, static_cast<unsigned>(channels));
  }
}

// The encoder is fed whole packets' worth (1024 frames) at a time: with the priming packet dropped, buffer k
// (k >= 2) completes packet k - 2.
TEST(AudioEncoderTest, PacketTimesRunOnExactlyUntilABufferComesMoreThanAQuarterSecondLate) {
  struct Case {
    double late;  // the sixth buffer's time minus the next packet's time
    bool restarts;
  };
  // 0.24 and 0.26 sit on either side of the limit. A buffer that comes early, even by half a
  // second, must not restart the encoder.
  const Case cases[] = {{-0.5, false}, {0.0, false}, {0.1, false}, {0.24, false},
                        {0.26, true},  {3.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late);
    auto encoder = makeEncoder(2);
    ASSERT_TRUE(encoder);
    std::vector<AudioFrame> packets;
    auto feed = [&](double time) {
      for (auto& p : encodeOk(*encoder, silence(1024, 2, time))) packets.push_back(std::move(p));
    };
    const double t0 = 50.0;
    // Buffer times that jitter by a few milliseconds do not move the packets.
    feed(t0);
    feed(t0 + kPacketSeconds + 0.004);
    feed(t0 + 2 * kPacketSeconds - 0.003);
    feed(t0 + 3 * kPacketSeconds);
    feed(t0 + 4 * kPacketSeconds + 0.001);
    ASSERT_EQ(packets.size(), 3u);
    for (std::uint32_t k = 0; k < 3; ++k) {
      EXPECT_EQ(packets[k].seq, k);
      // The tolerance is far below the milliseconds of jitter fed in, so times must follow from
      // the count of packets and not from each buffer's time.
      EXPECT_NEAR(packets[k].time, t0 + k * kPacketSeconds, 1e-9);
    }

    // Lateness is measured from the next packet due, at 50.064, not from the sixth buffer's own
    // regular place at 50.1067. In the 0.26 row the buffer comes at 50.324, only 0.217 s after its
    // regular place, and must still restart.
    const double late = t0 + 3 * kPacketSeconds + c.late;
    for (int k = 0; k < 4; ++k) feed(late + k * kPacketSeconds);
    const double anchor = c.restarts ? late : t0 + 3 * kPacketSeconds;
    // Without a restart, nine buffers give seven packets, four of them new. With one, the two
    // packets' worth still inside the encoder is dropped, and the four new buffers give two
    // packets.
    const std::size_t after = c.restarts ? 2 : 4;  // a restarted encoder primes again
    ASSERT_EQ(packets.size(), 3 + after);
    for (std::size_t k = 0; k < after; ++k) {
      EXPECT_EQ(packets[3 + k].seq, 3 + k) << "numbers run on across a restart";
      EXPECT_NEAR(packets[3 + k].time, anchor + static_cast<double>(k) * kPacketSeconds, 1e-9);
    }
  }
}

TEST(AudioEncoderTest, RefusesFramesItCannotEncode) {
  auto encoder = makeEncoder(1);
  ASSERT_TRUE(encoder);
  // A good frame goes in first, so the refusals below are those of an encoder already in use.
  ASSERT_TRUE(encoder->encode(silence(480, 1, 1.0)).hasValue());

  AudioFrame stereo = silence(480, 2, 1.01);
  AudioFrame aac = silence(480, 1, 1.01);
  aac.codec = "aac";
  aac.frameCount = 1024;
  AudioFrame otherRate = silence(480, 1, 1.01);
  otherRate.rate = 44100;
  AudioFrame empty = silence(480, 1, 1.01);
  empty.samples.clear();
  AudioFrame noTime = silence(480, 1, 1.01);
  // NaN compares false with everything, so a check for late buffers alone would not catch it.
  noTime.time = std::nan("");
  AudioFrame ragged = silence(480, 1, 1.01);
  // 1,919 bytes: the last float is one byte short.
  ragged.samples.pop_back();

  for (const auto* frame : {&stereo, &aac, &otherRate, &empty, &noTime, &ragged}) {
    auto result = encoder->encode(*frame);
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(result.error().code, AudioEncoder::CodecError::Code::invalid);
  }
}

// What the phone hears: the packets, decoded by libavcodec's AAC decoder configured from the cookie.
std::vector<float> decodeAll(const std::vector<AudioFrame>& packets) {
  // One decoder takes all the packets in order, since each AAC packet overlaps with the one before
  // it.
  testing::AacDecoder decoder;
  std::vector<float> out;
  for (const auto& p : packets) {
    auto samples = decoder.decode(p);
    EXPECT_TRUE(samples.has_value()) << "packet " << p.seq;
    if (samples) out.insert(out.end(), samples->begin(), samples->end());
  }
  return out;
}

TEST(AudioEncoderTest, ATonePlaysBackAtItsFrequencyAndLevel) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    auto encoder = makeEncoder(channels);
    ASSERT_TRUE(encoder);
    const auto packets = encodeTone(*encoder, channels, 200, 1.0);  // 2 s
    const auto decoded = decodeAll(packets);
    ASSERT_EQ(decoded.size(), packets.size() * 1024 * static_cast<std::size_t>(channels));
    for (int ch = 0; ch < channels; ++ch) {
      auto channel = testing::channelOf(decoded, channels, ch);
      // The decoder starts without the overlap of the packet before the first; judge the steady part.
      std::span<const float> steady(channel.begin() + 2048, channel.end());
      EXPECT_NEAR(testing::toneFrequency(steady, 48000), 1000.0, 1.0);
      // A sine's RMS is its peak over the square root of two, here 0.354; half a decibel either
      // way allows about 0.334 to 0.375.
      EXPECT_NEAR(20 * std::log10(testing::rms(steady) / (0.5 / std::sqrt(2.0))), 0.0, 0.5) << "dB off";
    }
  }
}

TEST(AudioEncoderTest, EachPacketDecodesToTheSoundCapturedAtItsTime) {
  // 0.1 s of silence, then a tone: decoded, the tone must start 4,800 samples in, not one priming packet
  // (1,024 samples) later.
  auto encoder = makeEncoder(2);
  ASSERT_TRUE(encoder);
  std::vector<AudioFrame> packets;
  for (int i = 0; i < 60; ++i) {
    std::vector<float> samples(480 * 2, 0.0f);
    // The tone begins with buffer 10, and 10 * 480 is the 4,800 expected below.
    if (i >= 10) samples = testing::sineFrames(1000, 0.5, 2, 480, static_cast<std::size_t>(i - 10) * 480);
    for (auto& p : encodeOk(*encoder, pcm(samples, 2, 20.0 + 0.01 * i))) packets.push_back(std::move(p));
  }
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].time, 20.0);
  const auto left = testing::channelOf(decodeAll(packets), 2, 0);
  const auto onset = testing::onsetIndex(left, 0.1f);
  ASSERT_TRUE(onset);
  // 64 samples allow for a softened onset yet stay far below the 1,024 that a priming packet left
  // in would add.
  EXPECT_NEAR(static_cast<double>(*onset), 4800.0, 64.0);
}

TEST(AudioEncoderTest, AfterARestartTheSameDecoderGoesOnPlayingTheTone) {
  auto encoder = makeEncoder(2);
  ASSERT_TRUE(encoder);
  auto packets = encodeTone(*encoder, 2, 50, 1.0);
  const std::size_t before = packets.size();
  // The first run ends at 1.5 s, so a buffer at 3.0 is well past the quarter second and restarts
  // the encoder.
  for (auto& p : encodeTone(*encoder, 2, 100, 3.0)) packets.push_back(std::move(p));  // 1.5 s of nothing between
  // 100 buffers hold 46 whole packets' worth, of which 44 come out after priming.
  ASSERT_GT(packets.size(), before + 40);
  EXPECT_EQ(packets[before].time, 3.0);
  EXPECT_EQ(packets[before].seq, before);

  const auto left = testing::channelOf(decodeAll(packets), 2, 0);
  // Skips two packets after the restart, where the decoder still blends in the end of the old run.
  std::span<const float> afterRestart(left.begin() + static_cast<std::ptrdiff_t>((before + 2) * 1024), left.end());
  EXPECT_NEAR(testing::toneFrequency(afterRestart, 48000), 1000.0, 1.0);
  EXPECT_NEAR(testing::rms(afterRestart), 0.5 / std::sqrt(2.0), 0.03);
}

}  // namespace
}  // namespace velorine::streaming
