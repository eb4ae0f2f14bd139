// The converter redoes only the changed parts of a picture; whatever changed, the NV12 picture it leaves
// must be the one a plain whole-picture libswscale conversion gives.

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "streaming/av_handles.h"
#include "streaming/nv12_converter.h"

namespace velorine::streaming {
namespace {

FramePtr nv12Frame(int width, int height) {
  FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_NV12;
  frame->width = width;
  frame->height = height;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  return frame;
}

// The planes as packed bytes, so two frames with different paddings compare equal.
std::vector<std::uint8_t> planes(const AVFrame& frame) {
  std::vector<std::uint8_t> bytes;
  const int chromaRows = (frame.height + 1) / 2;
  const int chromaBytes = (frame.width + 1) / 2 * 2;
  for (int y = 0; y < frame.height; ++y) {
    bytes.insert(bytes.end(), frame.data[0] + y * frame.linesize[0], frame.data[0] + y * frame.linesize[0] + frame.width);
  }
  for (int y = 0; y < chromaRows; ++y) {
    bytes.insert(bytes.end(), frame.data[1] + y * frame.linesize[1], frame.data[1] + y * frame.linesize[1] + chromaBytes);
  }
  return bytes;
}

// The reference: one libswscale conversion of the whole picture.
std::vector<std::uint8_t> wholeConversion(const PixelBuffer& picture) {
  SwsContext* scaler = sws_getContext(picture.width, picture.height, AV_PIX_FMT_BGRA, picture.width,
                                      picture.height, AV_PIX_FMT_NV12, SWS_POINT | SWS_FULL_CHR_H_INP, nullptr,
                                      nullptr, nullptr);
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(scaler, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
  auto frame = nv12Frame(picture.width, picture.height);
  const std::uint8_t* source[4] = {picture.data};
  const int stride[4] = {static_cast<int>(picture.stride)};
  sws_scale(scaler, source, stride, 0, picture.height, frame->data, frame->linesize);
  sws_freeContext(scaler);
  return planes(*frame);
}

// Noise, so that any misplaced row, column or chroma sample shows. Rows are padded to show that the
// stride is honoured.
PixelBuffer noise(int width, int height, unsigned seed) {
  PixelBuffer buffer;
  buffer.width = width;
  buffer.height = height;
  buffer.stride = static_cast<std::ptrdiff_t>(width) * 4 + 12;
  auto storage = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[static_cast<std::size_t>(buffer.stride) * height]);
  buffer.data = storage.get();
  buffer.owner = storage;
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < static_cast<std::size_t>(buffer.stride) * height; ++i) {
    buffer.data[i] = static_cast<std::uint8_t>(random());
  }
  return buffer;
}

PixelBuffer copyOf(const PixelBuffer& picture) {
  PixelBuffer copy = noise(picture.width, picture.height, 0);
  for (int y = 0; y < picture.height; ++y) std::memcpy(copy.row(y), picture.row(y), picture.stride);
  return copy;
}

struct Rect {
  int x, y, width, height;
};

// Repaints `area` of `picture` with other noise.
void repaint(PixelBuffer& picture, Rect area, unsigned seed) {
  std::mt19937 random(seed);
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x * 4; x < (area.x + area.width) * 4; ++x) picture.row(y)[x] = static_cast<std::uint8_t>(random());
  }
}

// 264 x 70: four whole 64-pixel blocks and a part one, four whole 16-row bands and a part one.
constexpr int kWidth = 264;
constexpr int kHeight = 70;

struct ChangeCase {
  std::string name;
  std::vector<Rect> changes;
};

// Threads, and whether the capture tells where the picture changed.
class ChangedPartsTest : public testing::TestWithParam<std::tuple<ChangeCase, int, bool>> {};

TEST_P(ChangedPartsTest, LeaveThePictureAWholeConversionGives) {
  const auto& [change, threads, told] = GetParam();
  Nv12Converter converter(threads);
  auto target = nv12Frame(kWidth, kHeight);
  PixelBuffer before = noise(kWidth, kHeight, 1);
  before.serial = 41;
  ASSERT_EQ(converter.convert(before, *target), 0);
  ASSERT_EQ(planes(*target), wholeConversion(before));

  PixelBuffer after = copyOf(before);
  unsigned seed = 2;
  for (const Rect& area : change.changes) repaint(after, area, seed++);
  if (told) {
    after.serial = 42;
    after.changedSince = 41;
    for (const Rect& area : change.changes) after.changed.push_back({area.x, area.y, area.width, area.height});
  }
  ASSERT_EQ(converter.convert(after, *target), 0);
  EXPECT_EQ(planes(*target), wholeConversion(after));
  if (change.changes.empty()) EXPECT_EQ(converter.lastConvertedPixels(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedPartsTest,
    testing::Combine(testing::Values(ChangeCase{"Nothing", {}},
                                     ChangeCase{"FirstPixel", {{0, 0, 1, 1}}},
                                     ChangeCase{"LastPixel", {{kWidth - 1, kHeight - 1, 1, 1}}},
                                     ChangeCase{"OddPixelInTheMiddle", {{131, 33, 1, 1}}},
                                     ChangeCase{"AcrossBandsAndBlocks", {{60, 14, 10, 4}}},
                                     ChangeCase{"PartBlockAtTheRight", {{257, 20, 7, 30}}},
                                     ChangeCase{"PartBandAtTheBottom", {{100, 66, 50, 4}}},
                                     ChangeCase{"TwoApartInOneBand", {{2, 40, 3, 3}, {250, 45, 3, 3}}},
                                     ChangeCase{"OneRow", {{0, 17, kWidth, 1}}},
                                     ChangeCase{"OneColumn", {{199, 0, 1, kHeight}}},
                                     ChangeCase{"Everything", {{0, 0, kWidth, kHeight}}}),
                     testing::Values(1, 3), testing::Bool()),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::to_string(std::get<1>(info.param)) + "Threads" +
             (std::get<2>(info.param) ? "_Told" : "");
    });

// A picture that says where it changed since the converted one is compared there only, so a change the
// capture did not report stays unconverted; without that link (another previous picture, or no numbers)
// everything is compared again.
TEST(Nv12ConverterTest, ComparesOnlyWhereThePictureSaysItChanged) {
  Nv12Converter converter(2);
  auto target = nv12Frame(kWidth, kHeight);
  PixelBuffer picture = noise(kWidth, kHeight, 1);
  picture.serial = 7;
  ASSERT_EQ(converter.convert(picture, *target), 0);

  repaint(picture, {70, 20, 1, 1}, 9);
  repaint(picture, {200, 50, 1, 1}, 10);  // not reported
  picture.serial = 8;
  picture.changedSince = 7;
  picture.changed = {{66, 18, 10, 4}};
  ASSERT_EQ(converter.convert(picture, *target), 0);
  EXPECT_EQ(converter.lastConvertedPixels(), 64 * 16);

  // The same picture again: nothing to do.
  ASSERT_EQ(converter.convert(picture, *target), 0);
  EXPECT_EQ(converter.lastConvertedPixels(), 0);

  // Changes counted from a picture the converter never saw: compared whole, the unreported one is found.
  picture.serial = 9;
  picture.changedSince = 5;
  ASSERT_EQ(converter.convert(picture, *target), 0);
  EXPECT_EQ(converter.lastConvertedPixels(), 64 * 16);
  EXPECT_EQ(planes(*target), wholeConversion(picture));
}

TEST(Nv12ConverterTest, ConvertsOnlyTheBlocksThatChanged) {
  Nv12Converter converter(2);
  auto target = nv12Frame(kWidth, kHeight);
  PixelBuffer picture = noise(kWidth, kHeight, 1);
  ASSERT_EQ(converter.convert(picture, *target), 0);
  EXPECT_EQ(converter.lastConvertedPixels(), kWidth * kHeight);

  repaint(picture, {70, 20, 1, 1}, 9);  // one 64 x 16 block
  ASSERT_EQ(converter.convert(picture, *target), 0);
  EXPECT_EQ(converter.lastConvertedPixels(), 64 * 16);

  repaint(picture, {10, 20, 1, 1}, 10);  // two blocks apart in one band: the span between them too
  repaint(picture, {200, 25, 1, 1}, 11);
  ASSERT_EQ(converter.convert(picture, *target), 0);
  EXPECT_EQ(converter.lastConvertedPixels(), 256 * 16);

  repaint(picture, {260, 68, 1, 1}, 12);  // the part block of the part band
  ASSERT_EQ(converter.convert(picture, *target), 0);
  EXPECT_EQ(converter.lastConvertedPixels(), 8 * 6);
  EXPECT_EQ(planes(*target), wholeConversion(picture));
}

// The converter remembers a digest of each block, not the picture: whatever a block's change, however small or
// however it restores what an earlier picture had, the block is converted; bytes past the row's end are not the
// picture's.
TEST(Nv12ConverterTest, FindsEveryChangedBlockOneAfterAnother) {
  struct Step {
    std::string name;
    void (*edit)(PixelBuffer& picture, const PixelBuffer& first);
    std::int64_t convertedPixels;
  };
  const Step steps[] = {
      {"one bit of one pixel", [](PixelBuffer& p, const PixelBuffer&) { p.row(37)[131 * 4 + 1] ^= 1; }, 64 * 16},
      {"the same pixel back as the first picture had it",
       [](PixelBuffer& p, const PixelBuffer& first) { p.row(37)[131 * 4 + 1] = first.row(37)[131 * 4 + 1]; }, 64 * 16},
      {"two rows of a block swapped",
       [](PixelBuffer& p, const PixelBuffer&) {
         std::uint8_t row[64 * 4];
         std::memcpy(row, p.row(16), sizeof row);
         std::memcpy(p.row(16), p.row(17), sizeof row);
         std::memcpy(p.row(17), row, sizeof row);
       },
       64 * 16},
      {"two blocks' columns exchanged",
       [](PixelBuffer& p, const PixelBuffer&) {
         for (int y = 48; y < 64; ++y) std::swap_ranges(p.row(y), p.row(y) + 64 * 4, p.row(y) + 64 * 4);
       },
       128 * 16},
      {"the part block of the part band", [](PixelBuffer& p, const PixelBuffer&) { p.row(69)[263 * 4] ^= 0x80; }, 8 * 6},
      {"only the padding after each row", [](PixelBuffer& p, const PixelBuffer&) {
         for (int y = 0; y < kHeight; ++y) p.row(y)[kWidth * 4 + 3] ^= 0xff;
       }, 0},
  };
  Nv12Converter converter(2);
  auto target = nv12Frame(kWidth, kHeight);
  const PixelBuffer first = noise(kWidth, kHeight, 1);
  PixelBuffer picture = copyOf(first);
  ASSERT_EQ(converter.convert(picture, *target), 0);
  for (const Step& step : steps) {
    step.edit(picture, first);
    ASSERT_EQ(converter.convert(picture, *target), 0) << step.name;
    EXPECT_EQ(converter.lastConvertedPixels(), step.convertedPixels) << step.name;
    EXPECT_EQ(planes(*target), wholeConversion(picture)) << step.name;
  }
}

// A picture that changed everywhere is converted without comparing and is not kept; pictures told where they
// changed since then are converted there, compared with nothing; the next picture not told so is converted
// whole and kept, and comparing starts again.
TEST(Nv12ConverterTest, AfterAChangeEverywhereConvertsWhatItIsToldUntilAPictureIsNotTold) {
  Nv12Converter converter(3);
  auto target = nv12Frame(kWidth, kHeight);
  PixelBuffer picture = noise(kWidth, kHeight, 1);
  picture.serial = 1;
  ASSERT_EQ(converter.convert(picture, *target), 0);

  repaint(picture, {0, 0, kWidth, kHeight}, 2);
  picture.serial = 2;
  picture.changedSince = 1;
  picture.changed = {{0, 0, kWidth, kHeight}};
  ASSERT_EQ(converter.convert(picture, *target), 0);
  EXPECT_EQ(converter.lastConvertedPixels(), kWidth * kHeight);
  EXPECT_EQ(planes(*target), wholeConversion(picture));

  // The second rectangle did not really change: without a kept picture it is converted all the same.
  repaint(picture, {70, 20, 1, 1}, 3);
  picture.serial = 3;
  picture.changedSince = 2;
  picture.changed = {{66, 18, 10, 4}, {200, 50, 1, 1}};
  ASSERT_EQ(converter.convert(picture, *target), 0);
  EXPECT_EQ(converter.lastConvertedPixels(), 2 * 64 * 16);
  EXPECT_EQ(planes(*target), wholeConversion(picture));

  PixelBuffer untold = copyOf(picture);
  repaint(untold, {10, 5, 1, 1}, 4);
  ASSERT_EQ(converter.convert(untold, *target), 0);
  EXPECT_EQ(converter.lastConvertedPixels(), kWidth * kHeight);
  EXPECT_EQ(planes(*target), wholeConversion(untold));

  repaint(untold, {70, 20, 1, 1}, 5);
  ASSERT_EQ(converter.convert(untold, *target), 0);
  EXPECT_EQ(converter.lastConvertedPixels(), 64 * 16);
  EXPECT_EQ(planes(*target), wholeConversion(untold));
}

// Pictures large enough to wake helper threads, one straight after the other: the converter answers once
// every band is converted, without waiting for helpers that wake too late to take one, and such a helper of
// one picture must touch nothing of the next.
TEST(Nv12ConverterTest, PicturesSharedOutOverThreadsComeOutWholeOneAfterAnother) {
  constexpr int kLargeWidth = 1024;
  constexpr int kLargeHeight = 512;  // four times the pixels one thread takes
  Nv12Converter converter(8);
  auto target = nv12Frame(kLargeWidth, kLargeHeight);
  PixelBuffer previous;
  for (unsigned round = 1; round <= 30; ++round) {
    PixelBuffer picture = noise(kLargeWidth, kLargeHeight, round);
    picture.serial = round;
    if (round % 3 == 0) {  // told it changed everywhere: converted without comparing
      picture.changedSince = round - 1;
      picture.changed = {{0, 0, kLargeWidth, kLargeHeight}};
    } else if (round % 3 == 1 && previous.data != nullptr) {  // a few blocks changed, the rest compared
      picture = copyOf(previous);
      picture.serial = round;
      repaint(picture, {100, 0, 700, 300}, round);
    }
    ASSERT_EQ(converter.convert(picture, *target), 0);
    const std::vector<std::uint8_t> converted = planes(*target);  // at once: nothing may still be writing
    ASSERT_EQ(converted, wholeConversion(picture)) << "round " << round;
    previous = picture;
  }
}

TEST(Nv12ConverterTest, ForgetMakesTheNextPictureConvertWhole) {
  Nv12Converter converter(2);
  auto target = nv12Frame(kWidth, kHeight);
  PixelBuffer picture = noise(kWidth, kHeight, 1);
  picture.serial = 3;
  ASSERT_EQ(converter.convert(picture, *target), 0);
  std::memset(target->data[0], 0, static_cast<std::size_t>(target->linesize[0]) * kHeight);  // a new target

  converter.forget();
  ASSERT_EQ(converter.convert(picture, *target), 0);  // the same picture, even by number
  EXPECT_EQ(planes(*target), wholeConversion(picture));
}

// The copy made ahead, of the pictures' size or of another, holds nothing the first picture is compared with.
TEST(Nv12ConverterTest, ACopyReservedAheadIsNeverComparedWith) {
  for (const auto& [width, height] : {std::pair{kWidth, kHeight}, std::pair{128, 32}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    Nv12Converter converter(2);
    converter.reserve(width, height);
    auto target = nv12Frame(kWidth, kHeight);
    PixelBuffer picture = noise(kWidth, kHeight, 1);
    ASSERT_EQ(converter.convert(picture, *target), 0);
    EXPECT_EQ(converter.lastConvertedPixels(), kWidth * kHeight);
    EXPECT_EQ(planes(*target), wholeConversion(picture));

    repaint(picture, {70, 20, 1, 1}, 2);  // compared with the first, kept whole
    ASSERT_EQ(converter.convert(picture, *target), 0);
    EXPECT_EQ(converter.lastConvertedPixels(), 64 * 16);
    EXPECT_EQ(planes(*target), wholeConversion(picture));
  }
}

TEST(Nv12ConverterTest, SizeChangesStartAfresh) {
  Nv12Converter converter(2);
  auto small = nv12Frame(128, 32);
  ASSERT_EQ(converter.convert(noise(128, 32, 1), *small), 0);

  auto target = nv12Frame(kWidth, kHeight);
  PixelBuffer picture = noise(kWidth, kHeight, 2);
  ASSERT_EQ(converter.convert(picture, *target), 0);
  EXPECT_EQ(planes(*target), wholeConversion(picture));

  // A picture scaled to the target is converted whole, and so is the same-size one after it.
  ASSERT_EQ(converter.convert(noise(2 * kWidth, 2 * kHeight, 3), *target), 0);
  EXPECT_EQ(converter.lastConvertedPixels(), 4 * kWidth * kHeight);
  ASSERT_EQ(converter.convert(picture, *target), 0);
  EXPECT_EQ(planes(*target), wholeConversion(picture));
}

TEST(Nv12ConverterTest, OddSizesConvertWhole) {
  Nv12Converter converter(2);
  auto target = nv12Frame(kWidth + 1, kHeight + 1);
  PixelBuffer picture = noise(kWidth + 1, kHeight + 1, 1);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(converter.convert(picture, *target), 0);
    EXPECT_EQ(planes(*target), wholeConversion(picture));
    EXPECT_EQ(converter.lastConvertedPixels(), (kWidth + 1) * (kHeight + 1));
  }
}

// The stream is BT.709 limited range: RGB extremes land on the studio-swing levels.
TEST(Nv12ConverterTest, ColoursLandOnBt709LimitedRangeLevels) {
  struct Case {
    std::uint8_t b, g, r;
    int y, u, v;
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},
      {255, 255, 255, 235, 128, 128},
      {0, 0, 255, 63, 102, 240},   // red
      {255, 0, 0, 32, 240, 118},   // blue
  };
  for (const Case& c : cases) {
    PixelBuffer picture = PixelBuffer::allocate(64, 16);
    for (int i = 0; i < 64 * 16; ++i) {
      picture.data[i * 4] = c.b;
      picture.data[i * 4 + 1] = c.g;
      picture.data[i * 4 + 2] = c.r;
    }
    Nv12Converter converter(1);
    auto target = nv12Frame(64, 16);
    ASSERT_EQ(converter.convert(picture, *target), 0);
    EXPECT_NEAR(target->data[0][0], c.y, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_NEAR(target->data[1][0], c.u, 1);
    EXPECT_NEAR(target->data[1][1], c.v, 1);
  }
}

}  // namespace
}  // namespace velorine::streaming
