/*
 * Checks the exact bytes of an encoded video frame, the limits an audio frame must meet, and its
 * duration and JSON form. The video tests compare payloads with literal bytes: a fixed 25-byte
 * part, then two length-prefixed parameter sets on key frames only, then the NAL units. Offsets
 * such as 17 and 25 in these tests come from that layout, so a changed header field moves them
 * all. The audio tests take a frame from one of two small builders, often alter one field, and
 * look at the result.
 */
#include "protocol/media_frames.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velorine::protocol {
namespace {

using base::Bytes;

Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

TEST(VideoFrameTest, HeaderBytesOfADeltaFrame) {
  VideoFrame frame;
  frame.seq = 0x01020304;
  frame.width = 1920;
  frame.height = 1080;
  frame.captureTime = 1.5;  // 0x3FF8000000000000
  // A delta frame must drop both parameter sets even when they are filled in, so the expected
  // bytes go straight from the viewport to the NAL units.
  frame.sps = Bytes{0x67, 0x64};
  frame.pps = Bytes{0x68};
  frame.nalus = {0, 0, 0, 2, 0x41, 0x9A};

  const auto payload = encodeVideoFrame(frame);
  ASSERT_TRUE(payload);
  // Integers are written high byte first: 1920 is 0x0780 and becomes 07 80. The viewport was not
  // set, so these bytes also pin its default, the full picture.
  const Bytes expected = {0x01, 0x02, 0x03, 0x04,                          // seq
                          0x00,                                            // flags: not a key frame
                          0x07, 0x80, 0x04, 0x38,                          // 1920 x 1080
                          0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1.5
                          0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // viewport (0, 0, 1, 1)
                          0, 0, 0, 2, 0x41, 0x9A};                         // NAL units, no parameter sets
  EXPECT_EQ(*payload, expected);
}

TEST(VideoFrameTest, KeyFrameCarriesParameterSetBlock) {
  VideoFrame frame;
  frame.seq = 7;
  frame.isKeyFrame = true;
  frame.width = 2;
  frame.height = 4;
  // -0.0 compares equal to 0.0, so only the bytes can show that the bit pattern of the double is
  // copied and not rebuilt from its value.
  frame.captureTime = -0.0;
  frame.viewport = {0.5, 0.25, 0.5, 0.5};
  frame.sps = Bytes{0xAA, 0xBB, 0xCC};
  frame.pps = Bytes{0xDD};
  frame.nalus = {9, 8};

  const auto payload = encodeVideoFrame(frame);
  ASSERT_TRUE(payload);
  const Bytes expected = {0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x02, 0x00, 0x04,
                          0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // -0.0 keeps its sign bit
                          0x80, 0x00, 0x40, 0x00, 0x80, 0x00, 0x80, 0x00,  // 0.5 0.25 0.5 0.5
                          0x00, 0x03, 0xAA, 0xBB, 0xCC,                    // SPS
                          0x00, 0x01, 0xDD,                                // PPS
                          9, 8};
  EXPECT_EQ(*payload, expected);
}

TEST(VideoFrameTest, KeyFrameWithoutParameterSetsWritesZeroLengths) {
  VideoFrame frame;
  frame.isKeyFrame = true;
  frame.sps = Bytes{1, 2, 3, 4, 5};
  frame.nalus = {0xEE};

  const auto payload = encodeVideoFrame(frame);
  ASSERT_TRUE(payload);
  // 25 fixed bytes, a two-byte length with 5 SPS bytes, a two-byte zero length for the absent PPS,
  // and 1 NAL byte.
  ASSERT_EQ(payload->size(), 25u + 2 + 5 + 2 + 1);
  EXPECT_EQ(Bytes(payload->begin() + 25, payload->end()), (Bytes{0, 5, 1, 2, 3, 4, 5, 0, 0, 0xEE}));

  // Both lengths are still written when both sets are absent, so a reader can skip two
  // length-prefixed blocks on every key frame to reach the NAL units.
  frame.sps.reset();
  const auto bare = encodeVideoFrame(frame);
  ASSERT_TRUE(bare);
  EXPECT_EQ(Bytes(bare->begin() + 25, bare->end()), (Bytes{0, 0, 0, 0, 0xEE}));
}

TEST(VideoFrameTest, PayloadSizeOfAKeyFrame) {
  VideoFrame frame;
  frame.isKeyFrame = true;
  frame.sps = filled(10, 1);
  frame.pps = filled(4, 2);
  frame.nalus = filled(1000, 3);
  const auto payload = encodeVideoFrame(frame);
  ASSERT_TRUE(payload);
  // 25 + (2 + 10) + (2 + 4) + 1000 = 1043. The size function has to agree with what the encoder
  // really writes.
  EXPECT_EQ(payload->size(), 1043u);
  EXPECT_EQ(videoFramePayloadSize(frame), 1043u);
}

TEST(VideoFrameTest, OversizedParameterSetIsRefusedNotTruncated) {
  VideoFrame frame;
  frame.isKeyFrame = true;
  // 65535 is the largest length a two-byte prefix can hold; 65536 would wrap to 0 and make the
  // set's bytes read as NAL units.
  frame.sps = filled(65535, 1);
  frame.nalus = {1};
  EXPECT_TRUE(encodeVideoFrame(frame));

  frame.pps = filled(65536, 2);
  EXPECT_FALSE(encodeVideoFrame(frame));
  // A refused append must leave the caller's buffer as it was, with no half-written header behind
  // the existing byte.
  Bytes out{0xAB};
  EXPECT_FALSE(appendVideoFramePayload(frame, out));
  EXPECT_EQ(out, Bytes{0xAB});

  // A delta frame carries no parameter sets, so their size does not matter.
  frame.isKeyFrame = false;
  EXPECT_EQ(encodeVideoFrame(frame)->size(), 26u);
}

TEST(VideoFrameTest, AppendKeepsWhatIsAlreadyInTheBuffer) {
  VideoFrame frame;
  frame.nalus = {1, 2, 3};
  // These five bytes have the shape of a frame header: the length 29 counts one kind byte and the
  // 28 payload bytes, which are 25 fixed and 3 NAL bytes. Appending lets header and payload share
  // one buffer.
  Bytes out{0, 0, 0, 29, 2};
  ASSERT_TRUE(appendVideoFramePayload(frame, out));
  ASSERT_EQ(out.size(), 5u + 28);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0, 0, 0, 29, 2}));
  EXPECT_EQ(Bytes(out.begin() + 5, out.end()), *encodeVideoFrame(frame));
}

struct QuantizeCase {
  double value;
  std::uint16_t expected;
};

TEST(VideoFrameTest, ViewportQuantisation) {
  // Values are limited to 0..1, scaled by 65535 and rounded to the nearest integer, so 0.4999 /
  // 65535 scales to 0.4999 and gives 0. NaN has no place in that range and is defined as 0.
  const QuantizeCase cases[] = {
      {0.5, 32768},  // 32767.5 rounds away from zero
      {1.5, 65535},
      {1.0, 65535},
      {-0.2, 0},
      {0.0, 0},
      {-0.0, 0},
      {1.0 / 65535, 1},
      {0.25, 16384},  // 16383.75
      {0.4999 / 65535, 0},
      {std::numeric_limits<double>::infinity(), 65535},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quantizeViewportValue(c.value), c.expected) << "value " << c.value;
  }
}

TEST(VideoFrameTest, NegativeSidesAreMeasuredFromTheMinimumCorner) {
  VideoFrame frame;
  // A negative side moves the origin: x = 0.5 - 0.25 = 0.25 with width 0.25, and y = 0.75 - 0.5 =
  // 0.25 with height 0.5.
  frame.viewport = {0.5, 0.75, -0.25, -0.5};
  const auto payload = encodeVideoFrame(frame);
  ASSERT_TRUE(payload);
  // The viewport starts at byte 17, after 4 bytes of sequence number, 1 of flags, 4 of picture
  // size and 8 of capture time.
  EXPECT_EQ(Bytes(payload->begin() + 17, payload->begin() + 25),
            (Bytes{0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x80, 0x00}));  // (0.25, 0.25, 0.25, 0.5)
}

TEST(VideoFrameTest, NaNViewportWritesZeros) {
  VideoFrame frame;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Comparisons with NaN are false, so a plain range check can let it through, and converting it
  // to an integer is undefined in C++.
  frame.viewport = {nan, nan, nan, nan};
  const auto payload = encodeVideoFrame(frame);
  ASSERT_TRUE(payload);
  EXPECT_EQ(Bytes(payload->begin() + 17, payload->begin() + 25), Bytes(8, 0));
}

// --- audio -------------------------------------------------------------------------------------------------

AudioFrame pcm(std::int64_t channels, std::size_t bytes) {
  // The byte count is taken as given, so callers can ask for sizes that do not divide into whole
  // samples. The optional fields stay unset.
  AudioFrame frame;
  frame.seq = 1;
  frame.time = 0;
  frame.rate = 48000;
  frame.channels = channels;
  frame.samples = filled(bytes, 0);
  frame.codec = "pcm";
  return frame;
}

AudioFrame aac(std::size_t bytes) {
  AudioFrame frame = pcm(2, bytes);
  frame.codec = "aac";
  frame.frameCount = 1024;
  return frame;
}

struct ValidityCase {
  const char* name;
  AudioFrame frame;
  bool valid;
};

// Works on its own copy and returns it, so a table row can alter a single field of an otherwise
// valid frame and the verdict depends on that field alone.
template <class F>
AudioFrame with(AudioFrame frame, F change) {
  change(frame);
  return frame;
}

TEST(AudioFrameTest, ValidityBoundaries) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // PCM uses 4 bytes per sample and channel and may last at most 0.2 s: 9600 frames at 48 kHz, or
  // 76800 bytes in stereo and 38400 in mono. The size must also be a whole number of frames, so
  // 76796 fails although it is below the limit. AAC has byte limits instead, and needs a
  // frameCount of 1024.
  const ValidityCase cases[] = {
      {"pcm stereo at the limit", pcm(2, 76800), true},
      {"pcm stereo 8 bytes short", pcm(2, 76792), true},
      {"pcm stereo 8 bytes over", pcm(2, 76808), false},
      {"pcm stereo 4 bytes short", pcm(2, 76796), false},
      {"pcm stereo 6 bytes", pcm(2, 6), false},
      {"pcm stereo one frame", pcm(2, 8), true},
      {"pcm mono at the limit", pcm(1, 38400), true},
      {"pcm mono 4 bytes over", pcm(1, 38404), false},
      {"pcm mono one sample", pcm(1, 4), true},
      {"pcm empty", pcm(2, 0), false},
      {"no channels", pcm(0, 8), false},
      {"three channels", pcm(3, 12), false},
      {"negative channels", pcm(-1, 8), false},
      {"44.1 kHz", with(pcm(2, 8), [](auto& f) { f.rate = 44100; }), false},
      {"48000.5 Hz", with(pcm(2, 8), [](auto& f) { f.rate = 48000.5; }), false},
      {"time -0", with(pcm(2, 8), [](auto& f) { f.time = -0.0; }), true},
      {"time negative", with(pcm(2, 8), [](auto& f) { f.time = -0.001; }), false},
      {"time infinite", with(pcm(2, 8), [&](auto& f) { f.time = inf; }), false},
      {"time NaN", with(pcm(2, 8), [&](auto& f) { f.time = nan; }), false},
      {"codec upper case", with(pcm(2, 8), [](auto& f) { f.codec = "AAC"; }), false},
      {"codec unknown", with(pcm(2, 8), [](auto& f) { f.codec = "opus"; }), false},
      {"aac", aac(400), true},
      {"aac at the size limit", aac(8192), true},
      {"aac one byte over", aac(8193), false},
      {"aac mono", with(aac(400), [](auto& f) { f.channels = 1; }), true},
      {"aac frameCount 960", with(aac(400), [](auto& f) { f.frameCount = 960; }), false},
      {"aac without frameCount", with(aac(400), [](auto& f) { f.frameCount.reset(); }), false},
      {"aac cookie at the limit", with(aac(400), [](auto& f) { f.cookie = filled(4096, 1); }), true},
      {"aac cookie one byte over", with(aac(400), [](auto& f) { f.cookie = filled(4097, 1); }), false},
      {"aac odd size is fine", aac(401), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.frame.isValid(), c.valid) << c.name;
}

TEST(AudioFrameTest, Duration) {
  // AAC data is compressed, so its duration comes from frameCount and not from the byte count;
  // without a count it is zero.
  EXPECT_DOUBLE_EQ(aac(100).duration(), 1024.0 / 48000.0);
  EXPECT_EQ(with(aac(100), [](auto& f) { f.frameCount.reset(); }).duration(), 0.0);
  EXPECT_DOUBLE_EQ(pcm(2, 76800).duration(), 0.2);
  EXPECT_DOUBLE_EQ(pcm(1, 38400).duration(), 0.2);
  // Fewer than one channel counts as one, so an invalid frame still has a finite duration.
  EXPECT_DOUBLE_EQ(pcm(0, 48000 * 4).duration(), 1.0);
  // An unknown codec is measured like PCM: 800 bytes at 8 per stereo frame are 100 frames.
  EXPECT_DOUBLE_EQ(with(pcm(2, 800), [](auto& f) { f.codec = "other"; }).duration(), 800.0 / 8 / 48000);
}

TEST(AudioFrameTest, JsonLeavesAbsentOptionalsOut) {
  // Three bytes are no valid stereo PCM, yet the frame is encoded: validity is a separate check
  // that the encoder does not make.
  AudioFrame frame = pcm(2, 3);
  frame.seq = 9;
  frame.time = 0.5;
  frame.samples = {1, 2, 3};
  const auto json = sharedEncoder().encode(frame);
  ASSERT_TRUE(json);
  const auto parsed = Json::parse(*json);
  // Comparing whole objects proves that frameCount and cookie have no key at all, not even one
  // holding null.
  EXPECT_EQ(parsed, Json::parse(R"({"seq":9,"time":0.5,"rate":48000.0,"channels":2,"samples":"AQID","codec":"pcm"})"));
}

TEST(AudioFrameTest, JsonRoundTripWithOptionals) {
  AudioFrame frame = aac(4);
  frame.samples = {0xFF, 0xF1, 0x00, 0x01};
  frame.cookie = Bytes{0x12, 0x10};
  const auto json = sharedEncoder().encode(frame);
  ASSERT_TRUE(json);
  const auto parsed = Json::parse(*json);
  EXPECT_EQ(parsed["frameCount"], 1024);
  EXPECT_EQ(parsed["cookie"], "EhA=");

  const auto decoded = sharedDecoder().decode<AudioFrame>(*json);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->samples, frame.samples);
  EXPECT_EQ(decoded->cookie, frame.cookie);
  EXPECT_EQ(decoded->frameCount, 1024);
  EXPECT_EQ(decoded->codec, "aac");
}

TEST(AudioFrameTest, DecodingNeedsTheSixRequiredKeys) {
  const char* full = R"({"seq":1,"time":0,"rate":48000,"channels":1,"samples":"AAAAAA==","codec":"pcm"})";
  // The complete text has to decode first; otherwise the failures below could have a cause other
  // than the erased key.
  ASSERT_TRUE(sharedDecoder().decode<AudioFrame>(full));
  for (const char* key : {"seq", "time", "rate", "channels", "samples", "codec"}) {
    // Parsed anew in each round, so only one key is missing at a time.
    auto json = Json::parse(full);
    json.erase(key);
    EXPECT_FALSE(sharedDecoder().decode<AudioFrame>(json.dump())) << key;
  }
}

}  // namespace
}  // namespace velorine::protocol
