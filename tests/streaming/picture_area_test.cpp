#include "streaming/picture_area.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace velorine::streaming {
namespace {

using protocol::EdgeColors;
using protocol::UnitRect;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NormalizedViewportTest, AnyRectangleBecomesASquareInsideTheDisplay) {
  struct Case {
    UnitRect in;
    UnitRect out;
  };
  const std::vector<Case> cases = {
      {{0.2, 0.3, 0.4, 0.1}, {0.2, 0.3, 0.4, 0.4}},      // the longer side wins
      {{0.9, 0.9, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}},      // pushed back inside
      {{0, 0, 0.01, 0.01}, {0, 0, 0.05, 0.05}},          // the smallest area
      {{-1, 0, 3, 2}, {0, 0, 1, 1}},                     // larger than the display
      {{0.5, 0.5, 0, 0}, {0.5, 0.5, 0.05, 0.05}},        // empty
      {{0.75, 0.75, -0.25, -0.25}, {0.5, 0.5, 0.25, 0.25}},  // a negative side reaches backwards
      {{kNaN, kNaN, 0.5, 0.5}, {0, 0, 0.5, 0.5}},        // origin not a number
      {{0.2, 0.2, kNaN, kNaN}, {0, 0, 1, 1}},            // side not a number: the whole display
      {{0.2, 0.2, kNaN, 0.3}, {0, 0, 1, 1}},             // NaN ≤ h is false: the NaN side is taken
      {{0.2, 0.2, 0.3, kNaN}, {0.2, 0.2, 0.3, 0.3}},     // w ≤ NaN is false: w is taken
      {{kInf, -kInf, 0.5, 0.5}, {0, 0, 0.5, 0.5}},       // infinite origin
      {{0.2, 0.2, kInf, 0.5}, {0, 0, 1, 1}},             // infinite side
      {{0.2, 0.2, -kInf, 0.5}, {0, 0, 1, 1}},            // origin reaches to minus infinity
  };
  for (const auto& c : cases) {
    const UnitRect got = normalizedViewport(c.in);
    EXPECT_EQ(got, c.out) << c.in.x << ' ' << c.in.y << ' ' << c.in.width << ' ' << c.in.height << " gave " << got.x
                          << ' ' << got.y << ' ' << got.width << ' ' << got.height;
  }
}

// An NV12 picture of one colour: luma plane, then interleaved Cb/Cr at half resolution.
struct Nv12 {
  int width;
  int height;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;

  Nv12(int w, int h, std::uint8_t y, std::uint8_t cb, std::uint8_t cr)
      : width(w), height(h), luma(std::size_t(w * h), y), chroma(std::size_t(w * ((h + 1) / 2))) {
    for (std::size_t i = 0; i < chroma.size(); i += 2) {
      chroma[i] = cb;
      chroma[i + 1] = cr;
    }
  }
  PictureView view(PictureView::Format format) const {
    PictureView v;
    v.format = format;
    v.width = width;
    v.height = height;
    v.planes[0] = luma.data();
    v.planes[1] = chroma.data();
    v.strides[0] = width;
    v.strides[1] = width;
    return v;
  }
};

EdgeColors all(std::uint32_t colour) { return {colour, colour, colour, colour}; }

TEST(EdgeColorsTest, VideoAndFullRangePicturesOfOneColour) {
  using F = PictureView::Format;
  struct Case {
    const char* name;
    std::uint8_t y, cb, cr;
    F format;
    std::uint32_t colour;
  };
  const std::vector<Case> cases = {
      {"black, video range", 16, 128, 128, F::nv12VideoRange, 0x000000},
      {"white, video range", 235, 128, 128, F::nv12VideoRange, 0xFFFFFF},
      {"black, full range", 0, 128, 128, F::nv12FullRange, 0x000000},
      {"white, full range", 255, 128, 128, F::nv12FullRange, 0xFFFFFF},
      // BT.709 red (R'G'B' 1, 0, 0) in video range: Y 63, Cb 102, Cr 240.
      {"red, video range", 63, 102, 240, F::nv12VideoRange, 0xFF0000},
      // Below black and above white are clamped, not wrapped.
      {"below black", 0, 128, 128, F::nv12VideoRange, 0x000000},
      {"mid grey, full range", 128, 128, 128, F::nv12FullRange, 0x808080},
  };
  for (const auto& c : cases) {
    const Nv12 picture(64, 48, c.y, c.cb, c.cr);
    EXPECT_EQ(sampleEdgeColors(picture.view(c.format)), all(c.colour)) << c.name;
  }
}

TEST(EdgeColorsTest, EachEdgeIsAveragedOnePixelInFromIt) {
  // BGRA 40 × 30: row 1 green, row 28 blue, column 1 red, column 38 white; the outermost ring black.
  const int w = 40, h = 30;
  std::vector<std::uint8_t> bgra(std::size_t(w * h * 4), 0);
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &bgra[std::size_t((y * w + x) * 4)];
    p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
  };
  for (int x = 0; x < w; ++x) put(x, 1, 0, 200, 0), put(x, h - 2, 0, 0, 200);
  for (int y = 0; y < h; ++y) put(1, y, 200, 0, 0), put(w - 2, y, 255, 255, 255);
  PictureView view;
  view.width = w;
  view.height = h;
  view.planes[0] = bgra.data();
  view.strides[0] = w * 4;
  const auto colours = sampleEdgeColors(view);
  ASSERT_TRUE(colours);
  // Positions run from 1 to n - 2: the top and bottom rows include the corners that the side columns
  // painted (x = 1 and x = 38), 2 of 24 samples.
  EXPECT_EQ(colours->left & 0x00FF00, 0u);
  EXPECT_EQ(colours->left >> 16, 200u);
  EXPECT_EQ(colours->right, 0xFFFFFFu);
  // Top: 22 × green 200 + red 200 + white → red (200 + 255) / 24 = 18.96 → 16; green (22·200 + 255)/24 = 193.96 → 192.
  EXPECT_EQ(colours->top, EdgeColors::rgb(16, 192, 8));
  EXPECT_EQ(colours->bottom, EdgeColors::rgb(16, 8, 192));
}

TEST(EdgeColorsTest, TinyOrIncompletePicturesGiveNone) {
  std::vector<std::uint8_t> bgra(4 * 100 * 4, 0x80);
  PictureView narrow;
  narrow.width = 4;
  narrow.height = 100;
  narrow.planes[0] = bgra.data();
  narrow.strides[0] = 16;
  EXPECT_EQ(sampleEdgeColors(narrow), std::nullopt);

  const Nv12 picture(64, 48, 16, 128, 128);
  auto noChroma = picture.view(PictureView::Format::nv12VideoRange);
  noChroma.planes[1] = nullptr;
  EXPECT_EQ(sampleEdgeColors(noChroma), std::nullopt);
  PictureView empty;
  empty.width = 64;
  empty.height = 48;
  EXPECT_EQ(sampleEdgeColors(empty), std::nullopt);
}

}  // namespace
}  // namespace velorine::streaming
