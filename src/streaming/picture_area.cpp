/*
 * Turns a requested viewport into a bounded square, and separately reduces each border of a
 * picture to one coarse packed colour. For the colours, sampleEdgeColors checks the picture and
 * spreads positions along both axes; edgeAverage then reads those pixels as RGB through
 * samplePixel, sums them and has channel round each mean. Nothing is kept between calls, and the
 * planes are only read.
 */
#include "streaming/picture_area.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace velorine::streaming {
namespace {

constexpr double kMinViewportSide = 0.05;
constexpr int kSamplesPerEdge = 24;

struct Rgb {
  double red = 0;
  double green = 0;
  double blue = 0;
};

double finiteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// Positions 1 … n - 2 along a side of n pixels, spread evenly.
std::array<int, kSamplesPerEdge> edgePositions(int n) {
  std::array<int, kSamplesPerEdge> positions{};
  for (int k = 0; k < kSamplesPerEdge; ++k) {
    // The product is taken in 64 bits so that a long side cannot overflow it. For n = 1920, k = 1
    // gives 1917 / 23 + 1 = 84 and k = 23 gives 1918; sides shorter than the sample count repeat
    // positions.
    positions[static_cast<std::size_t>(k)] = static_cast<int>((static_cast<std::int64_t>(n) - 3) * k / (kSamplesPerEdge - 1)) + 1;
  }
  return positions;
}

Rgb samplePixel(const PictureView& picture, int x, int y) {
  if (picture.format == PictureView::Format::bgra) {
    const std::uint8_t* pixel = picture.planes[0] + y * picture.strides[0] + 4 * static_cast<std::ptrdiff_t>(x);
    return {double(pixel[2]), double(pixel[1]), double(pixel[0])};
  }
  double luma = picture.planes[0][y * picture.strides[0] + x];
  // Each 2x2 block of pixels shares one Cb, Cr pair: pixel (5, 3) reads bytes 4 and 5 of chroma
  // row 1.
  const std::uint8_t* chroma = picture.planes[1] + (y / 2) * picture.strides[1] + 2 * static_cast<std::ptrdiff_t>(x / 2);
  double cb = double(chroma[0]) - 128;
  double cr = double(chroma[1]) - 128;
  if (picture.format == PictureView::Format::nv12VideoRange) {
    luma = (luma - 16) * 255 / 219;
    cb *= 255.0 / 224.0;
    cr *= 255.0 / 224.0;
  }
  // BT.709, the matrix the encoder's conversion uses.
  return {luma + 1.5748 * cr, luma - 0.1873 * cb - 0.4681 * cr, luma + 1.8556 * cb};
}

std::uint32_t channel(double sum) {
  const double mean = sum / kSamplesPerEdge;
  const double stepped = std::round(mean / 8) * 8;  // halves away from zero
  // A mean of 252 rounds up to 256, which would spill into the neighbouring channel once shifted;
  // negative means can come out of the YCbCr matrix.
  return static_cast<std::uint32_t>(std::clamp(stepped, 0.0, 255.0));
}

template <class Point>
std::uint32_t edgeAverage(const PictureView& picture, Point pointAt) {
  Rgb sum;
  for (int k = 0; k < kSamplesPerEdge; ++k) {
    const auto [x, y] = pointAt(k);
    const Rgb colour = samplePixel(picture, x, y);
    sum.red += colour.red;
    sum.green += colour.green;
    sum.blue += colour.blue;
  }
  return channel(sum.red) << 16 | channel(sum.green) << 8 | channel(sum.blue);
}

}  // namespace

protocol::UnitRect normalizedViewport(const protocol::UnitRect& requested) {
  // A rectangle with a negative side reaches from its origin backwards, as a standardized rectangle.
  const double width = std::fabs(requested.width);
  const double height = std::fabs(requested.height);
  double x = finiteOr(requested.width < 0 ? requested.x + requested.width : requested.x, 0);
  double y = finiteOr(requested.height < 0 ? requested.y + requested.height : requested.y, 0);
  double side = width <= height ? height : width;
  // The side is settled before the origin, because 1 - side is the furthest the origin may go: x =
  // 0.9 with sides 0.3 and 0.1 gives side 0.3 and x = 0.7. An infinite side becomes 1, which
  // forces the origin to 0.
  side = std::clamp(finiteOr(side, 1), kMinViewportSide, 1.0);
  x = std::min(std::max(x, 0.0), 1 - side);
  y = std::min(std::max(y, 0.0), 1 - side);
  return {x, y, side, side};
}

std::optional<protocol::EdgeColors> sampleEdgeColors(const PictureView& picture) {
  const int width = picture.width;
  const int height = picture.height;
  // Sides above 4 keep the sampled positions inside the picture and the opposite edges on
  // different lines.
  if (width <= 4 || height <= 4 || !picture.planes[0]) return std::nullopt;
  if (picture.format != PictureView::Format::bgra && !picture.planes[1]) return std::nullopt;
  const auto across = edgePositions(width);
  const auto down = edgePositions(height);
  auto at = [](int x, int y) { return std::pair{x, y}; };
  protocol::EdgeColors colours;
  colours.top = edgeAverage(picture, [&](int k) { return at(across[std::size_t(k)], 1); });
  colours.bottom = edgeAverage(picture, [&](int k) { return at(across[std::size_t(k)], height - 2); });
  colours.left = edgeAverage(picture, [&](int k) { return at(1, down[std::size_t(k)]); });
  colours.right = edgeAverage(picture, [&](int k) { return at(width - 2, down[std::size_t(k)]); });
  return colours;
}

}  // namespace velorine::streaming
