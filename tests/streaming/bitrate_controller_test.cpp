#include "streaming/bitrate_controller.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace velorine::streaming {
namespace {

// Feeds one check's worth of acknowledgements, one per 0.25 s, so the fifth lands 1.25 s after the previous
// check. Answers what the fifth call returned.
std::optional<std::int64_t> check(BitrateController& controller, double& now, std::vector<double> delays) {
  std::optional<std::int64_t> result;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    now += 0.25;
    result = controller.update(delays[i], now);
    if (i + 1 < delays.size()) EXPECT_FALSE(result) << "before the fifth sample";
  }
  return result;
}

std::optional<std::int64_t> check(BitrateController& controller, double& now, double delay) {
  return check(controller, now, {delay, delay, delay, delay, delay});
}

TEST(BitrateControllerTest, StartingRateIsRaisedToTheFloorAndCappedByThePeak) {
  struct Case {
    std::int64_t bitRate, peak, expected;
  };
  const Case cases[] = {
      {8'000'000, 8'000'000, 8'000'000},
      {500'000, 8'000'000, 1'000'000},
      {12'000'000, 8'000'000, 8'000'000},
      {500'000, 800'000, 800'000},  // the peak wins over the floor
  };
  for (const auto& c : cases) {
    const auto controller = BitrateController::make(c.bitRate, c.peak);
    EXPECT_EQ(controller.current, c.expected) << c.bitRate << " / " << c.peak;
    EXPECT_EQ(controller.minRate, 1'000'000);
    EXPECT_EQ(controller.maxRate, c.peak);
  }
}

TEST(BitrateControllerTest, FallsFromEightMillionToTheFloor) {
  auto controller = BitrateController::make(8'000'000, 8'000'000);
  double now = 100;
  // 8,000,000 x 0.7 and onwards, truncated in double precision: 5,600,000 x 0.7 comes out as
  // 3,919,999.9999999995 and truncates to one less than the decimal product.
  const std::vector<std::optional<std::int64_t>> expected = {5'600'000, 3'919'999, 2'743'999, 1'920'799,
                                                              1'344'559, 1'000'000, std::nullopt, std::nullopt};
  std::vector<std::optional<std::int64_t>> answered;
  // One low delay per check keeps the base at 0.01 s; the median is 0.2 s.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    answered.push_back(check(controller, now, {0.010, 0.200, 0.200, 0.200, 0.200}));
  }
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(controller.current, 1'000'000);
}

TEST(BitrateControllerTest, ClimbsFromTheFloorToThePeak) {
  auto controller = BitrateController::make(1'000'000, 8'000'000);
  double now = 100;
  const std::vector<std::optional<std::int64_t>> expected = {
      1'150'000, 1'322'500, 1'520'874, 1'749'005, 2'011'355, 2'313'058, 2'660'016, 3'059'018, 3'517'870,
      4'045'550, 4'652'382, 5'350'239, 6'152'774, 7'075'690, 8'000'000, std::nullopt, std::nullopt};
  std::vector<std::optional<std::int64_t>> answered;
  for (std::size_t i = 0; i < expected.size(); ++i) answered.push_back(check(controller, now, 0.030));
  EXPECT_EQ(answered, expected);
}

TEST(BitrateControllerTest, ClimbingAtTheLargestPeakStaysAtThePeak) {
  // 1.15 x the largest 64-bit rate is beyond what an integer holds: the answer is the peak, unchanged.
  constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();
  auto controller = BitrateController::make(kLargest, kLargest);
  double now = 100;
  EXPECT_EQ(check(controller, now, 0.0), std::nullopt);
  EXPECT_EQ(controller.current, kLargest);
}

TEST(BitrateControllerTest, SpreadBoundariesLeaveTheRate) {
  // Delays are binary fractions here so that median - base is exactly the boundary.
  struct Case {
    double base, median;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {0.0, 0.08, std::nullopt},
      {0.0, 0.025, std::nullopt},
      {0.5, 0.5 + 0.0625, std::nullopt},   // inside the band
      {0.0, 0.0800001, 2'800'000},         // just above: down
      {0.0, 0.0249999, 4'600'000},         // just below: up
  };
  for (const auto& c : cases) {
    auto controller = BitrateController::make(4'000'000, 8'000'000);
    double now = 50;
    EXPECT_EQ(check(controller, now, {c.base, c.median, c.median, c.median, c.median}), c.expected)
        << c.base << " " << c.median;
  }
}

TEST(BitrateControllerTest, ChecksAtMostOnceASecondAndKeepsSamplesForTheNext) {
  auto controller = BitrateController::make(4'000'000, 8'000'000);
  double now = 10;
  // The fifth sample with lastAdjust 0 triggers the first check.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(controller.update(0.0, now += 0.01));
  EXPECT_EQ(controller.update(0.0, now += 0.01), 4'600'000);
  EXPECT_TRUE(controller.samples.empty());
  const double checkedAt = now;

  // Nine fast samples within the second: no check, all kept; three are high.
  for (double delay : {0.0, 0.0, 0.0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}) {
    EXPECT_FALSE(controller.update(delay, now += 0.05));
  }
  EXPECT_EQ(controller.samples.size(), 9u);
  // The tenth, a second after the check, decides on all ten: sorted [0 x 4, 0.5 x 6], index 5 is 0.5.
  now = checkedAt + 1.0;
  EXPECT_EQ(controller.update(0.0, now), 3'220'000);
  EXPECT_TRUE(controller.samples.empty());
  EXPECT_EQ(controller.lastAdjust, now);
}

TEST(BitrateControllerTest, FewerThanFiveSamplesNeverCheck) {
  auto controller = BitrateController::make(4'000'000, 8'000'000);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(controller.update(5.0, 100.0 + 10 * i));
  EXPECT_EQ(controller.lastAdjust, 0);
}

TEST(BitrateControllerTest, EvenCountTakesTheUpperMiddle) {
  auto controller = BitrateController::make(4'000'000, 8'000'000);
  double now = 10;
  controller.lastAdjust = now;
  // Six samples within the second, base 0: 0 x 3 and 0.09 x 3. The lower middle (0) would climb; the upper
  // middle (0.09) falls.
  for (double delay : {0.0, 0.0, 0.0, 0.09, 0.09}) EXPECT_FALSE(controller.update(delay, now += 0.1));
  EXPECT_EQ(controller.update(0.09, now += 0.6), 2'800'000);
}

TEST(BitrateControllerTest, OldLowDelaysAgeOutOfTheBase) {
  auto controller = BitrateController::make(8'000'000, 8'000'000);
  double now = 0.75;
  // The only low delay arrives at 1.0; then the path's delay rises to 0.2 s for good.
  EXPECT_EQ(check(controller, now, {0.010, 0.200, 0.200, 0.200, 0.200}), 5'600'000);  // at 2.0
  EXPECT_EQ(check(controller, now, 0.200), 3'919'999);                                // at 3.25
  now = 9.75;
  // At 11.0 the low entry is exactly 10 s old and still counts...
  EXPECT_EQ(check(controller, now, 0.200), 2'743'999);
  // ...at 11.25 it has aged out: the base is 0.2 s itself and the rate climbs again.
  EXPECT_EQ(check(controller, now, 0.200), 3'155'598);
  for (const auto& s : controller.history) EXPECT_LE(now - s.time, 10.0);
}

}  // namespace
}  // namespace velorine::streaming
