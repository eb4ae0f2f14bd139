// Every kernel this processor runs must give, byte for byte, what libswscale gives for BGRA to NV12
// (SWS_POINT | SWS_FULL_CHR_H_INP, BT.709 limited range), whatever the width (each kernel has its own
// chunk size and a tail), the colours, the alpha and the bytes around the rows.

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "streaming/bgra_to_nv12.h"

namespace velorine::streaming {
namespace {

// The reference, written from the BT.709 matrix scaled to limited range in 1/2^15 and libswscale's rounding,
// pixel by pixel.
struct Yuv {
  int y, u, v;
};
Yuv reference(const std::uint8_t* bgra) {
  const int b = bgra[0], g = bgra[1], r = bgra[2];
  const int rounding = (1 << 14) + (1 << 8);
  return {(5983 * r + 20127 * g + 2032 * b + (16 << 15) + rounding) >> 15,
          (-3298 * r - 11094 * g + 14392 * b + (128 << 15) + rounding) >> 15,
          (14392 * r - 13073 * g - 1320 * b + (128 << 15) + rounding) >> 15};
}

std::string kernelName(Nv12Kernel kernel) {
  switch (kernel) {
    case Nv12Kernel::scalar: return "scalar";
    case Nv12Kernel::sse2: return "sse2";
    case Nv12Kernel::avx2: return "avx2";
  }
  return "?";
}

// Two rows of BGRA, each in its own allocation of exactly `width` pixels, so that a kernel reading past the
// end is caught by the address sanitizer.
struct RowPair {
  std::unique_ptr<std::uint8_t[]> top;
  std::unique_ptr<std::uint8_t[]> bottom;
};

using Fill = void (*)(std::uint8_t* bgra, int pixels, unsigned seed);

void noise(std::uint8_t* bgra, int pixels, unsigned seed) {
  std::mt19937 random(seed);
  for (int i = 0; i < pixels * 4; ++i) bgra[i] = static_cast<std::uint8_t>(random());
}
// The corners of the colour cube, each with alpha 0 and 255 in turn: the largest and smallest sums.
void corners(std::uint8_t* bgra, int pixels, unsigned seed) {
  for (int i = 0; i < pixels; ++i) {
    const unsigned corner = (static_cast<unsigned>(i) + seed) % 16;
    for (int c = 0; c < 3; ++c) bgra[i * 4 + c] = (corner >> c) & 1 ? 255 : 0;
    bgra[i * 4 + 3] = corner & 8 ? 255 : 0;
  }
}
// Grey and single-channel ramps, next to values one step apart.
void ramps(std::uint8_t* bgra, int pixels, unsigned seed) {
  for (int i = 0; i < pixels; ++i) {
    const auto value = static_cast<std::uint8_t>(i * 7 + seed);
    const int channel = (i / 2 + static_cast<int>(seed)) % 4;  // 3: all three
    for (int c = 0; c < 3; ++c) bgra[i * 4 + c] = channel == 3 || channel == c ? value : 0;
    bgra[i * 4 + 3] = static_cast<std::uint8_t>(255 - value);
  }
}

struct Case {
  std::string name;
  int width;
  Fill fill;
};

class BgraToNv12Test : public testing::TestWithParam<std::tuple<Case, Nv12Kernel>> {};

TEST_P(BgraToNv12Test, GivesTheReferenceAndWritesNothingPastTheWidth) {
  const auto& [testCase, kernel] = GetParam();
  const int width = testCase.width;
  RowPair rows{std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(width) * 4),
               std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(width) * 4)};
  testCase.fill(rows.top.get(), width, 1);
  testCase.fill(rows.bottom.get(), width, 2);

  constexpr int kGuard = 64;
  constexpr std::uint8_t kUntouched = 0xa5;
  std::vector<std::uint8_t> yTop(width + kGuard, kUntouched);
  std::vector<std::uint8_t> yBottom(width + kGuard, kUntouched);
  std::vector<std::uint8_t> uv(width + kGuard, kUntouched);
  bgraRowsToNv12(kernel, rows.top.get(), rows.bottom.get(), width, yTop.data(), yBottom.data(), uv.data());

  for (int x = 0; x < width; ++x) {
    ASSERT_EQ(yTop[x], reference(rows.top.get() + x * 4).y) << "top luma at " << x;
    ASSERT_EQ(yBottom[x], reference(rows.bottom.get() + x * 4).y) << "bottom luma at " << x;
  }
  for (int x = 0; x < width; x += 2) {
    const Yuv bottomRight = reference(rows.bottom.get() + (x + 1) * 4);
    ASSERT_EQ(uv[x], bottomRight.u) << "U of chroma column " << x / 2;
    ASSERT_EQ(uv[x + 1], bottomRight.v) << "V of chroma column " << x / 2;
  }
  for (int x = width; x < width + kGuard; ++x) {
    ASSERT_EQ(yTop[x], kUntouched) << x;
    ASSERT_EQ(yBottom[x], kUntouched) << x;
    ASSERT_EQ(uv[x], kUntouched) << x;
  }
}

std::vector<Case> cases() {
  std::vector<Case> all;
  // Around the scalar pair, the 16-pixel SSE2 chunk and the 32-pixel AVX2 chunk, and a desktop's width.
  for (const int width : {2, 4, 14, 16, 18, 30, 32, 34, 46, 48, 50, 62, 64, 66, 96, 98, 1920}) {
    all.push_back({"Noise" + std::to_string(width), width, noise});
    all.push_back({"Corners" + std::to_string(width), width, corners});
    all.push_back({"Ramps" + std::to_string(width), width, ramps});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Widths, BgraToNv12Test,
                         testing::Combine(testing::ValuesIn(cases()),
                                          testing::ValuesIn(supportedNv12Kernels().begin(),
                                                            supportedNv12Kernels().end())),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + kernelName(std::get<1>(info.param));
                         });

// The reference itself against libswscale, over a lattice of the colour cube that holds every value of
// each channel, on rows with padding: the kernels are only as right as it is.
TEST(BgraToNv12ReferenceTest, IsWhatLibswscaleGives) {
  constexpr int kWidth = 512;
  constexpr int kHeight = 2 * 256;  // each row pair: one value of red, green and blue stepping along x
  constexpr int kStride = kWidth * 4 + 32;
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(kStride) * kHeight, 0x5a);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &picture[static_cast<std::size_t>(y) * kStride + static_cast<std::size_t>(x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 37 + y);
      p[1] = static_cast<std::uint8_t>(x + y / 2);
      p[2] = static_cast<std::uint8_t>(y / 2 * 11 + x / 2);
      p[3] = static_cast<std::uint8_t>(x ^ y);
    }
  }
  SwsContext* scaler = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_NV12,
                                      SWS_POINT | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
  ASSERT_NE(scaler, nullptr);
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(scaler, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(kWidth) * kHeight);
  std::vector<std::uint8_t> chroma(static_cast<std::size_t>(kWidth) * kHeight / 2);
  const std::uint8_t* source[4] = {picture.data()};
  const int sourceStride[4] = {kStride};
  std::uint8_t* destination[4] = {luma.data(), chroma.data()};
  const int destinationStride[4] = {kWidth, kWidth};
  ASSERT_EQ(sws_scale(scaler, source, sourceStride, 0, kHeight, destination, destinationStride), kHeight);
  sws_freeContext(scaler);

  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::uint8_t* p = &picture[static_cast<std::size_t>(y) * kStride + static_cast<std::size_t>(x) * 4];
      ASSERT_EQ(luma[static_cast<std::size_t>(y) * kWidth + x], reference(p).y) << x << "," << y;
      if (y % 2 == 1 && x % 2 == 1) {
        const std::size_t at = static_cast<std::size_t>(y / 2) * kWidth + static_cast<std::size_t>(x - 1);
        ASSERT_EQ(chroma[at], reference(p).u) << x << "," << y;
        ASSERT_EQ(chroma[at + 1], reference(p).v) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace velorine::streaming
