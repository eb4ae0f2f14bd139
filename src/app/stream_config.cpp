/*
 * Turns the size and refresh rate of a workspace display and the phone's pixel size into the long
 * side, frame rate and bit rates of a stream. The size is settled first, because its pixel count
 * decides whether the frame rate is held to 60, and both together give the bit rate. Nothing is
 * kept between calls.
 */
#include "app/stream_config.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velorine::app {
namespace {

constexpr int kMaxModeRate = 240;
constexpr int kFallbackModeRate = 60;
constexpr std::int64_t kLongSideLimit = 4096;
constexpr std::int64_t kShortSideLimit = 2160;
constexpr std::int64_t kMinCap = 1920;
// 4096 x 2160 pixels at 60 frames a second; anything above runs at 60 at most.
constexpr std::int64_t kPixelRateLimit = 4096LL * 2160 * 60;
constexpr double kBitsPerPixel = 0.08;
constexpr std::int64_t kMinBitRate = 4'000'000;
constexpr std::int64_t kStartBitRate = 8'000'000;
constexpr std::int64_t kPeakBitRate = 32'000'000;

// A rate below 1 (0 when unknown), above 240 or not finite counts as 60; 59.94 rounds to 60.
int modeRate(double refreshRate) {
  if (!std::isfinite(refreshRate) || refreshRate < 1 || refreshRate > kMaxModeRate) return kFallbackModeRate;
  return static_cast<int>(std::lround(refreshRate));
}

}  // namespace

streaming::ScreenStreamer::Config deviceFittedStreamConfig(const DeviceStreamInput& input) {
  streaming::ScreenStreamer::Config config;
  std::int64_t frameRate = std::min(input.workspaceFrameRate, modeRate(input.modeRefreshRate));

  const std::int64_t pixelWidth = 2LL * input.pointWidth;
  const std::int64_t pixelHeight = 2LL * input.pointHeight;
  const std::int64_t longSide = std::max(pixelWidth, pixelHeight);
  const std::int64_t shortSide = std::min(pixelWidth, pixelHeight);
  // Guards the divisions below; an empty size gets the config's defaults.
  if (longSide <= 0 || shortSide <= 0) return config;

  std::int64_t maxLongSide = longSide;
  if (longSide > kLongSideLimit || shortSide > kShortSideLimit) {
    const std::int64_t cap =
        std::clamp<std::int64_t>(std::max(input.phonePixelWidth, input.phonePixelHeight), kMinCap, kLongSideLimit);
    // Pixels of 5592 x 2580 and a phone side of 2796 give min(4681, 2796) = 2796, so the picture
    // shrinks to 2796 x 1290.
    maxLongSide = std::min(longSide * kShortSideLimit / shortSide, cap);
  }
  const std::int64_t pixels = (shortSide * maxLongSide / longSide) * maxLongSide;
  if (pixels * frameRate > kPixelRateLimit) frameRate = std::min<std::int64_t>(frameRate, 60);

  const auto bits = static_cast<std::int64_t>(static_cast<double>(pixels) * static_cast<double>(frameRate) *
                                              kBitsPerPixel);
  config.maxLongSide = static_cast<int>(maxLongSide);
  config.frameRate = static_cast<int>(frameRate);
  if (bits < kMinBitRate) {
    config.bitRate = kMinBitRate;
    config.peakBitRate = kMinBitRate;
  } else if (bits >= kPeakBitRate) {
    config.bitRate = kStartBitRate;
    config.peakBitRate = kPeakBitRate;
  } else {
    // That picture at 60 frames needs about 17.3 million bits: it starts at 8 million and may peak
    // at 17.3 million.
    config.bitRate = std::min(bits, kStartBitRate);
    config.peakBitRate = bits;
  }
  return config;
}

}  // namespace velorine::app
