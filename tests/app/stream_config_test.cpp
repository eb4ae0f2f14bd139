/*
 * Checks, row by row, the size limit, frame rate and bit rates that deviceFittedStreamConfig
 * derives from a device's input. The rows cover ordinary devices and the edges where a rate is
 * replaced or a bit rate is clamped.
 */
#include "app/stream_config.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velorine::app {
namespace {

struct Case {
  const char* name;
  DeviceStreamInput input;
  int maxLongSide;
  int frameRate;
  std::int64_t bitRate;
  std::int64_t peakBitRate;
};

TEST(DeviceFittedStreamConfigTest, Table) {
  // 3072 x 4096 pixels for a 2048 x 2732 phone: the long side is cut to the phone's 2732.
  constexpr std::int64_t kTabletPixels = (3072LL * 2732 / 4096) * 2732;
  // Between its limits the peak is pixels x frame rate x 0.08: 1120 x 2428 x 120 x 0.08 =
  // 26,105,856. At 10 Hz, 1120 x 1992 gives 1,784,832 and is raised to 4,000,000; the largest row
  // stops at 32,000,000. The casts cut fractions as the expected values need: 5,597,868 tablet
  // pixels at 60 Hz give 26,869,766.
  const Case cases[] = {
      {"phone at 120 Hz", {560, 1214, 120, 120, 1120, 2428}, 2428, 120, 8'000'000, 26'105'856},
      {"phone on a 60 Hz mode", {560, 1214, 120, 60, 1120, 2428}, 2428, 60, 8'000'000, 13'052'928},
      {"mode rate 0 counts as 60", {560, 1214, 120, 0, 1120, 2428}, 2428, 60, 8'000'000, 13'052'928},
      {"mode rate above 240 counts as 60", {560, 1214, 120, 241, 1120, 2428}, 2428, 60, 8'000'000, 13'052'928},
      {"119.88 Hz rounds to 120", {560, 1214, 120, 119.88, 1120, 2428}, 2428, 120, 8'000'000, 26'105'856},
      {"tablet above 4096 x 2160 runs at 60",
       {1536, 2048, 120, 120, 2048, 2732},
       2732,
       60,
       8'000'000,
       static_cast<std::int64_t>(static_cast<double>(kTabletPixels) * 60 * 0.08)},
      {"a small phone cap counts as 1920",
       {1536, 2048, 120, 120, 1000, 500},
       1920,
       120,
       8'000'000,
       static_cast<std::int64_t>(static_cast<double>((3072LL * 1920 / 4096) * 1920) * 120 * 0.08)},
      {"10 Hz stays under the floor", {560, 996, 10, 60, 1120, 1992}, 1992, 10, 4'000'000, 4'000'000},
      {"large workspace reaches the ceiling", {2560, 1440, 120, 120, 2796, 1290}, 2796, 120, 8'000'000, 32'000'000},
  };
  for (const auto& c : cases) {
    // The expectations below do not name their row, so the trace adds it to a failure message.
    SCOPED_TRACE(c.name);
    const auto config = deviceFittedStreamConfig(c.input);
    EXPECT_EQ(config.maxLongSide, c.maxLongSide);
    EXPECT_EQ(config.frameRate, c.frameRate);
    EXPECT_EQ(config.bitRate, c.bitRate);
    EXPECT_EQ(config.peakBitRate, c.peakBitRate);
  }
}

}  // namespace
}  // namespace velorine::app
