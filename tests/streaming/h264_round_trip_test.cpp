// The real encoder end to end: pictures of known colours go through the streamer and libx264, and the
// frames it hands on are decoded by libavcodec's H.264 decoder the way a phone would.

#include <sched.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <future>
#include <chrono>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
#include <libavutil/log.h>
}

#include "base/helper_threads.h"
#include "base/manual_executor.h"
#include "base/serial_queue.h"
#include "streaming/codec_log.h"
#include "streaming/h264_encoder.h"
#include "streaming/screen_streamer.h"
#include "support/phone_decoder.h"

namespace velorine::streaming {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using protocol::VideoFrame;
using velorine::testing::PhoneDecoder;
using velorine::testing::splitNalus;

struct Rgb {
  int r, g, b;
};

PixelBuffer solid(int width, int height, Rgb colour) {
  auto buffer = PixelBuffer::allocate(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = buffer.row(y) + x * 4;
      p[0] = static_cast<std::uint8_t>(colour.b);
      p[1] = static_cast<std::uint8_t>(colour.g);
      p[2] = static_cast<std::uint8_t>(colour.r);
      p[3] = 255;
    }
  }
  return buffer;
}

int maxDifference(const Bytes& bgra, Rgb colour) {
  int worst = 0;
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    worst = std::max({worst, std::abs(bgra[i] - colour.b), std::abs(bgra[i + 1] - colour.g),
                      std::abs(bgra[i + 2] - colour.r)});
  }
  return worst;
}

// What the streamer makes of an encoded picture, as far as the decoder cares.
VideoFrame asVideoFrame(const EncodedPicture& picture) {
  VideoFrame frame;
  frame.isKeyFrame = picture.isKeyFrame;
  frame.sps = picture.sps;
  frame.pps = picture.pps;
  frame.nalus = picture.nalus;
  return frame;
}

constexpr std::array<Rgb, 6> kColours = {{{200, 30, 40}, {20, 180, 60}, {30, 60, 220}, {128, 128, 128},
                                          {250, 250, 250}, {16, 16, 16}}};
constexpr int kFramesPerColour = 4;

class H264RoundTripTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScreenStreamer> makeStreamer(int width, int height) {
    ScreenStreamer::Environment environment;
    environment.queue = executor;
    environment.makeEncoder = [](const VideoEncoderSettings& settings) { return H264Encoder::create(settings); };
    ScreenStreamer::Callbacks callbacks;
    // The phone acknowledges every frame as it arrives.
    callbacks.onFrame = [this](VideoFrame frame) {
      frames.push_back(std::move(frame));
      if (auto s = current.lock()) s->acknowledgeFrame(frames.back().seq);
    };
    auto streamer = ScreenStreamer::create({1920, 30, 4'000'000, 4'000'000}, std::move(environment),
                                           std::move(callbacks));
    current = streamer;
    SyntheticSource source{width, height, [this, width, height](const protocol::UnitRect&) {
                             const auto colour = kColours[(ticks++ / kFramesPerColour) % kColours.size()];
                             return std::optional(solid(width, height, colour));
                           }};
    std::optional<std::optional<StreamerError>> result;
    streamer->start(source, [&](std::optional<StreamerError> e) { result = e; });
    executor->runUntilIdle();
    EXPECT_TRUE(result && !*result);
    return streamer;
  }

  std::shared_ptr<base::ManualExecutor> executor = std::make_shared<base::ManualExecutor>();
  std::vector<VideoFrame> frames;
  std::weak_ptr<ScreenStreamer> current;
  int ticks = 0;
};

TEST_F(H264RoundTripTest, DecodedPicturesMatchTheCapturedColours) {
  auto streamer = makeStreamer(320, 240);
  executor->advance(std::chrono::milliseconds(1000 * kFramesPerColour * 6 / 30));
  streamer->stop();
  executor->runUntilIdle();
  ASSERT_GE(frames.size(), static_cast<std::size_t>(kFramesPerColour * 6));

  ASSERT_TRUE(frames[0].isKeyFrame);
  ASSERT_TRUE(frames[0].sps && frames[0].pps);
  EXPECT_EQ((*frames[0].sps)[0] & 0x1F, 7);
  EXPECT_EQ((*frames[0].pps)[0] & 0x1F, 8);
  EXPECT_EQ((*frames[0].sps)[1], 100) << "High profile";

  PhoneDecoder decoder;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& frame = frames[i];
    EXPECT_EQ(frame.width, 320);
    EXPECT_EQ(frame.height, 240);
    for (const auto& [data, size] : splitNalus(frame.nalus)) {
      const int type = data[0] & 0x1F;
      EXPECT_NE(type, 7) << "SPS left among the NAL units";
      EXPECT_NE(type, 8) << "PPS left among the NAL units";
    }
    // Colour changes are no reason for a key frame: only the start is one here.
    EXPECT_EQ(frame.isKeyFrame, i == 0) << "frame " << i;
    EXPECT_EQ(frame.sps.has_value(), frame.isKeyFrame);

    const auto pixels = decoder.decode(frame);
    ASSERT_FALSE(pixels.empty()) << "frame " << i << " did not decode";
    EXPECT_EQ(decoder.format, AV_PIX_FMT_YUV420P) << "4:2:0 only";
    EXPECT_EQ(decoder.colorspace, AVCOL_SPC_BT709);
    // The tick that rendered the frame: its capture time is tick/30 s, ticks counted from 1.
    const int tick = static_cast<int>(std::lround(frame.captureTime * 30)) - 1;
    const auto colour = kColours[(tick / kFramesPerColour) % kColours.size()];
    EXPECT_LE(maxDifference(pixels, colour), 6) << "frame " << i << " tick " << tick;
  }
}

TEST_F(H264RoundTripTest, RequestedKeyFrameCarriesParameterSetsAndDecodesAlone) {
  auto streamer = makeStreamer(256, 144);
  executor->advance(300ms);
  const auto before = frames.size();
  streamer->requestKeyFrame();
  executor->advance(100ms);
  streamer->stop();
  executor->runUntilIdle();
  ASSERT_GT(frames.size(), before);
  const auto& key = frames[before];
  ASSERT_TRUE(key.isKeyFrame);
  ASSERT_TRUE(key.sps && key.pps);
  // A phone that joins here decodes the key frame without anything before it.
  PhoneDecoder fresh;
  const auto pixels = fresh.decode(key);
  ASSERT_FALSE(pixels.empty());
  EXPECT_EQ(fresh.width, 256);
}

// The production set-up: the streamer alone owns its "dev.velorine.capture" queue, with the real encoder.
// The owner lets go of the streamer inside its frame callback, so the streamer (and its queue) end while a
// task of that very queue is running.
TEST(ScreenStreamerProductionTest, DeliversOnItsOwnQueueAndMayBeReleasedFromItsCallback) {
  ScreenStreamer::Environment environment;
  environment.queue = std::make_shared<base::SerialQueue>(ScreenStreamer::kQueueLabel);
  environment.makeEncoder = [](const VideoEncoderSettings& settings) { return H264Encoder::create(settings); };
  std::shared_ptr<ScreenStreamer> streamer;
  std::promise<std::pair<VideoFrame, std::string>> first;
  // The test thread uses `streamer` until start() has returned; only then may the callback let go of it.
  std::promise<void> startReturned;
  ScreenStreamer::Callbacks callbacks;
  callbacks.onFrame = [&first, owner = &streamer, startReturned = startReturned.get_future().share()](
                          VideoFrame frame) {
    auto* queue = base::SerialQueue::current();
    std::string label = queue ? queue->label() : "";
    startReturned.wait();
    owner->reset();  // the last reference goes here, on the capture queue
    // Last: once the test has its answer it ends, and with it `streamer` and `first`.
    first.set_value({std::move(frame), std::move(label)});
  };
  streamer = ScreenStreamer::create({1920, 30, 2'000'000, 2'000'000}, std::move(environment), std::move(callbacks));
  std::promise<std::optional<StreamerError>> started;
  streamer->start(SyntheticSource{160, 120, [](const protocol::UnitRect&) {
                                    return std::optional(solid(160, 120, {20, 180, 60}));
                                  }},
                  [&started](std::optional<StreamerError> error) { started.set_value(error); });
  startReturned.set_value();
  auto startResult = started.get_future();
  ASSERT_EQ(startResult.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(startResult.get(), std::nullopt);
  auto delivered = first.get_future();
  ASSERT_EQ(delivered.wait_for(10s), std::future_status::ready);
  const auto [frame, label] = delivered.get();
  EXPECT_EQ(label, "dev.velorine.capture");
  EXPECT_TRUE(frame.isKeyFrame);
  EXPECT_EQ(frame.width, 160);
}

TEST(H264EncoderTest, LargerSourcesAreScaledToTheEncoderSize) {
  VideoEncoderSettings settings{160, 90, 30, 2'000'000, 600};
  auto encoder = H264Encoder::create(settings);
  ASSERT_TRUE(encoder);
  std::optional<EncodedPicture> out;
  ASSERT_EQ((*encoder)->encode(solid(640, 360, {20, 180, 60}), 0, true,
                               [&](int status, std::optional<EncodedPicture> p) {
                                 EXPECT_EQ(status, 0);
                                 out = std::move(p);
                               }),
            0);
  ASSERT_TRUE(out) << "zero-latency encoding answers before encode returns";
  PhoneDecoder decoder;
  const auto pixels = decoder.decode(asVideoFrame(*out));
  ASSERT_FALSE(pixels.empty());
  EXPECT_EQ(decoder.width, 160);
  EXPECT_EQ(decoder.height, 90);
  EXPECT_LE(maxDifference(pixels, {20, 180, 60}), 6);
}

// Pictures whose width is not a multiple of 16 pixels (the workspace display fitted to a phone is 1400 wide):
// the phone's side converts what it decodes with swscale, whose vector code writes whole blocks of pixels
// and so past the end of such a row. The decoder's memory is guarded, so a conversion into too little of it
// fails here in every build, with or without sanitizers.
TEST(H264EncoderTest, PicturesOfAnyEvenWidthDecodeWhole) {
  const struct {
    int width;
    int height;
  } sizes[] = {{1400, 700}, {1402, 702}, {1410, 706}, {642, 360}, {1920, 1080}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    auto encoder = H264Encoder::create({size.width, size.height, 30, 8'000'000, 600});
    ASSERT_TRUE(encoder);
    std::optional<EncodedPicture> out;
    ASSERT_EQ((*encoder)->encode(solid(size.width, size.height, {30, 60, 220}), 0, true,
                                 [&](int, std::optional<EncodedPicture> p) { out = std::move(p); }),
              0);
    ASSERT_TRUE(out);
    PhoneDecoder decoder;
    const auto pixels = decoder.decode(asVideoFrame(*out));
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(size.width) * size.height * 4);
    EXPECT_LE(maxDifference(pixels, {30, 60, 220}), 6);
  }
}

// The guard itself: one byte past the end is a fault, not a quiet write.
TEST(GuardedBufferDeathTest, AWritePastTheEndFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  velorine::testing::GuardedBuffer buffer(1400 * 4);
  buffer.data()[buffer.size() - 1] = 1;
  volatile std::uint8_t* end = buffer.data() + buffer.size();
  EXPECT_DEATH(*end = 1, "");
}

// One-pixel dark strokes every eight columns across a 1920-pixel row, as text has: each must come back in
// its own column all the way to the right edge. A conversion whose horizontal step drifts blurs the strokes
// of the right half into two grey columns.
TEST(H264EncoderTest, ThinStrokesKeepTheirColumnsAcrossAWidePicture) {
  constexpr int kWidth = 1920;
  constexpr int kHeight = 32;
  auto picture = solid(kWidth, kHeight, {235, 235, 235});
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 3; x < kWidth; x += 8) std::fill_n(picture.row(y) + x * 4, 3, std::uint8_t{30});
  }
  auto encoder = H264Encoder::create({kWidth, kHeight, 30, 20'000'000, 600});
  ASSERT_TRUE(encoder);
  std::optional<EncodedPicture> out;
  ASSERT_EQ((*encoder)->encode(picture, 0, true,
                               [&](int status, std::optional<EncodedPicture> p) {
                                 EXPECT_EQ(status, 0);
                                 out = std::move(p);
                               }),
            0);
  ASSERT_TRUE(out);
  PhoneDecoder decoder;
  const auto pixels = decoder.decode(asVideoFrame(*out));
  ASSERT_EQ(pixels.size(), static_cast<std::size_t>(kWidth) * kHeight * 4);
  int worst = 0;
  int worstX = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * kWidth + x) * 4 + 1;  // green
      const int difference = std::abs(pixels[at] - picture.row(y)[x * 4 + 1]);
      if (difference > worst) {
        worst = difference;
        worstX = x;
      }
    }
  }
  EXPECT_LE(worst, 24) << "at column " << worstX;
}

// Only the changed parts of a picture are converted again, into the picture the encoder kept: a square
// that appears and goes away again in a capture buffer reused in place must come and go in the decoded
// pictures, and the rest must stay as it was.
TEST(H264EncoderTest, PartlyChangedPicturesDecodeWhole) {
  constexpr int kWidth = 320;
  constexpr int kHeight = 240;
  constexpr Rgb kGrey{128, 128, 128};
  constexpr Rgb kBlue{30, 60, 220};
  auto encoder = H264Encoder::create({kWidth, kHeight, 30, 4'000'000, 600});
  ASSERT_TRUE(encoder);
  auto picture = solid(kWidth, kHeight, kGrey);
  const auto paintSquare = [&](Rgb colour) {
    for (int y = 96; y < 144; ++y) {
      for (int x = 130; x < 178; ++x) {
        std::uint8_t* p = picture.row(y) + x * 4;
        p[0] = static_cast<std::uint8_t>(colour.b);
        p[1] = static_cast<std::uint8_t>(colour.g);
        p[2] = static_cast<std::uint8_t>(colour.r);
      }
    }
  };
  PhoneDecoder decoder;
  // Each step: the square's colour then, and what the decoded picture must show inside and outside it.
  const std::array<std::optional<Rgb>, 5> steps = {std::nullopt, kBlue, kBlue, std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    paintSquare(steps[i].value_or(kGrey));
    std::optional<EncodedPicture> out;
    ASSERT_EQ((*encoder)->encode(picture, 0, i == 0, [&](int, std::optional<EncodedPicture> p) { out = std::move(p); }),
              0);
    ASSERT_TRUE(out);
    const auto pixels = decoder.decode(asVideoFrame(*out));
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(kWidth) * kHeight * 4) << "step " << i;
    int worstInside = 0;
    int worstOutside = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const bool inside = y >= 100 && y < 140 && x >= 134 && x < 174;  // away from the edges' blur
        const bool edge = !inside && y >= 92 && y < 148 && x >= 126 && x < 182;
        if (edge) continue;
        const Rgb expected = inside ? steps[i].value_or(kGrey) : kGrey;
        const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
        const int difference = std::max({std::abs(p[0] - expected.b), std::abs(p[1] - expected.g),
                                         std::abs(p[2] - expected.r)});
        (inside ? worstInside : worstOutside) = std::max(inside ? worstInside : worstOutside, difference);
      }
    }
    EXPECT_LE(worstInside, 8) << "step " << i;
    EXPECT_LE(worstOutside, 8) << "step " << i;
  }
}

TEST(H264EncoderTest, BitRateChangesTakeEffectWhileRunning) {
  constexpr int kWidth = 320;
  constexpr int kHeight = 240;
  auto encoder = H264Encoder::create({kWidth, kHeight, 30, 4'000'000, 600});
  ASSERT_TRUE(encoder);
  std::mt19937 random(7);
  std::size_t bytes = 0;
  auto encodeNoise = [&](int count) {
    bytes = 0;
    for (int i = 0; i < count; ++i) {
      auto picture = PixelBuffer::allocate(kWidth, kHeight);
      for (int j = 0; j < kWidth * kHeight * 4; ++j) picture.data[j] = static_cast<std::uint8_t>(random());
      ASSERT_EQ((*encoder)->encode(picture, 0, false,
                                   [&](int status, std::optional<EncodedPicture> p) {
                                     ASSERT_EQ(status, 0);
                                     bytes += p->nalus.size();
                                   }),
                0);
    }
  };
  encodeNoise(60);
  const double high = static_cast<double>(bytes) * 8 / 2;  // bits per second over 2 s at 30 fps
  (*encoder)->setAverageBitRate(400'000);
  encodeNoise(30);  // the rate controller settles
  encodeNoise(60);
  const double low = static_cast<double>(bytes) * 8 / 2;
  EXPECT_GT(high, 2'000'000);
  EXPECT_LT(low, 800'000);
}

// Threads of this process by scheduling policy (the 41st field of each task's stat line).
std::map<int, int> threadsByPolicy() {
  std::map<int, int> counts;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream file(task.path() / "stat");
    std::string line;
    std::getline(file, line);
    // The name field may hold spaces; the fields after it start past its closing parenthesis.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 41 && rest >> field; ++i) {
      if (i == 41) ++counts[std::stoi(field)];
    }
  }
  return counts;
}

// x264 and the converter hand each picture's work out to their threads; a worker that preempted the thread
// handing it out would hold the rest of the picture back, so every thread they start is a batch thread, and
// the thread that made the encoder keeps its own policy.
TEST(H264EncoderTest, WorkerThreadsAreBatchThreadsAndTheCallerKeepsItsPolicy) {
  const H264EncoderOptions options{.threads = 3, .scalerThreads = 2};
  int batchBefore = 0, batchWithEncoder = 0, callerPolicy = -1;
  std::thread([&] {
    batchBefore = threadsByPolicy()[SCHED_BATCH];
    auto encoder = H264Encoder::create({320, 240, 30, 1'000'000, 600}, options);
    ASSERT_TRUE(encoder);
    batchWithEncoder = threadsByPolicy()[SCHED_BATCH];
    callerPolicy = base::currentThreadPolicy();
  }).join();
  // x264's slice and lookahead threads, and the converter's one helper.
  EXPECT_GE(batchWithEncoder - batchBefore, options.threads + options.scalerThreads - 1);
  EXPECT_EQ(callerPolicy, SCHED_OTHER);
}

TEST(H264EncoderTest, PicturesWhoseRowsDoNotFitAreRefusedWithoutBeingRead) {
  auto encoder = H264Encoder::create({160, 90, 30, 1'000'000, 600});
  ASSERT_TRUE(encoder);
  auto storage = PixelBuffer::allocate(1, 1);
  struct Case {
    const char* name;
    int width;
    std::ptrdiff_t stride;
  };
  const Case cases[] = {
      {"stride shorter than a row", 160, 160 * 4 - 1},
      {"row bytes beyond an int", 600'000'000, std::ptrdiff_t{2'400'000'000}},
      {"stride beyond an int", 160, std::ptrdiff_t{1} << 32},
  };
  for (const auto& c : cases) {
    PixelBuffer picture = storage;
    picture.width = c.width;
    picture.height = 90;
    picture.stride = c.stride;
    bool called = false;
    EXPECT_NE((*encoder)->encode(picture, 0, false, [&](int, std::optional<EncodedPicture>) { called = true; }), 0)
        << c.name;
    EXPECT_FALSE(called) << c.name;
  }
}

TEST(H264EncoderTest, CreationFailuresAnswerAStatus) {
  auto zero = H264Encoder::create({0, 240, 30, 1'000'000, 600});
  ASSERT_FALSE(zero);
  EXPECT_NE(zero.error(), 0);
  auto badPreset = H264Encoder::create({320, 240, 30, 1'000'000, 600}, {"no-such-preset", 1});
  ASSERT_FALSE(badPreset);
  EXPECT_NE(badPreset.error(), 0);

}

TEST(AnnexBTest, StartCodesBecomeLengthsAndParameterSetsAreTakenOut) {
  const Bytes annexB = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F,  // SPS with a 4-byte start code
                        0, 0, 1, 0x68, 0xEE,                 // PPS with a 3-byte one
                        0, 0, 0, 1, 0x06, 0x05, 0x01,        // SEI
                        0, 0, 1, 0x65, 0x88, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00};  // IDR, trailing zeros
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
  const auto nalus = annexBToLengthPrefixed(annexB, sps, pps);
  EXPECT_EQ(sps, (Bytes{0x67, 0x64, 0x00, 0x1F}));
  EXPECT_EQ(pps, (Bytes{0x68, 0xEE}));
  EXPECT_EQ(nalus, (Bytes{0, 0, 0, 3, 0x06, 0x05, 0x01, 0, 0, 0, 6, 0x65, 0x88, 0x00, 0x00, 0x03, 0x01}));
}

TEST(AnnexBTest, NoStartCodeNoUnits) {
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
  EXPECT_TRUE(annexBToLengthPrefixed(Bytes{0x65, 0x88, 0x84}, sps, pps).empty());
  EXPECT_TRUE(annexBToLengthPrefixed(Bytes{0, 0, 1}, sps, pps).empty());
  EXPECT_FALSE(sps || pps);
}

}  // namespace
// x264 prints a dozen lines of statistics when an encoder closes, at every end of a stream; the program's
// diagnostics keep only the codecs' warnings and errors, each as one line of its own.
TEST(H264EncoderTest, TheCodecsReportOnlyWarningsAndErrorsAsLinesOfTheProgram) {
  ::testing::internal::CaptureStderr();
  {
    auto encoder = H264Encoder::create({160, 90, 30, 1'000'000, 600});
    ASSERT_TRUE(encoder);
    for (int i = 0; i < 3; ++i) {
      (*encoder)->encode(solid(160, 90, {20, 180, 60}), i, i == 0, [](int, std::optional<EncodedPicture>) {});
    }
  }
  av_log(nullptr, AV_LOG_INFO, "an informational report\n");
  av_log(nullptr, AV_LOG_WARNING, "a warning in ");
  av_log(nullptr, AV_LOG_WARNING, "two pieces\n");
  av_log(nullptr, AV_LOG_ERROR, "an error %d\n", 7);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "velorine: codec: a warning in two pieces\nvelorine: codec: an error 7\n");
}

TEST(CodecLogTest, LinesKeepWarningsAndWorseOnly) {
  struct Case {
    int level;
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {AV_LOG_PANIC, "[libx264 @ 0x1] gone", "velorine: codec: [libx264 @ 0x1] gone"},
      {AV_LOG_ERROR, "[libx264 @ 0x1] broken", "velorine: codec: [libx264 @ 0x1] broken"},
      {AV_LOG_WARNING, "odd", "velorine: codec: odd"},
      {AV_LOG_INFO, "[libx264 @ 0x1] kb/s:694.56", ""},
      {AV_LOG_VERBOSE, "chatter", ""},
      {AV_LOG_DEBUG, "detail", ""},
      {AV_LOG_WARNING, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codecLogLine(c.level, c.text), c.line) << c.level << ' ' << c.text;
}

}  // namespace velorine::streaming
