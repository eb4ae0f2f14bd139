/*
 * Feeds sequences of pixel deltas to WheelSteps and compares the whole clicks it returns after
 * each. The remainder carried from one delta to the next is the state under test, so the order
 * within a case matters.
 */
#include "control/wheel_steps.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace velorine::control {
namespace {

using protocol::ScrollPhase;
using Steps = WheelSteps::Steps;

TEST(WheelSteps, PixelsAddUpToWholeClicksPerAxis) {
  // Must be even, because the first case expects two halves to make exactly one click.
  constexpr std::int32_t kStep = WheelSteps::kPixelsPerStep;
  struct Delta {
    std::int32_t dx, dy;
    ScrollPhase phase;
    Steps expected;
  };
  // In the expected steps, vertical clicks come first. When the direction turns, a remainder of
  // kStep - 1 is dropped: kept, it would cancel most of -kStep and give no click instead of -1.
  struct Case {
    const char* name;
    std::vector<Delta> deltas;
  } cases[] = {
      {"small deltas accumulate",
       {{0, kStep / 2, ScrollPhase::began, {0, 0}},
        {0, kStep / 2, ScrollPhase::changed, {1, 0}},
        {0, kStep / 2, ScrollPhase::changed, {0, 0}}}},
      {"a large delta pays several clicks and keeps the rest",
       {{0, -(2 * kStep + 10), ScrollPhase::changed, {-2, 0}}, {0, -(kStep - 10), ScrollPhase::changed, {-1, 0}}}},
      {"axes are independent",
       {{kStep + 1, -kStep, ScrollPhase::changed, {-1, 1}}, {kStep - 1, 0, ScrollPhase::changed, {0, 1}}}},
      {"a new gesture drops the old remainder",
       {{0, kStep - 1, ScrollPhase::changed, {0, 0}}, {0, 1, ScrollPhase::began, {0, 0}}}},
      {"turning round answers at once",
       {{0, kStep - 1, ScrollPhase::changed, {0, 0}}, {0, -kStep, ScrollPhase::changed, {-1, 0}}}},
      {"a fling is capped",
       {{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), ScrollPhase::changed,
         {WheelSteps::kMaxStepsPerEvent, -WheelSteps::kMaxStepsPerEvent}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh wheel for each case keeps remainders from leaking into the next.
    WheelSteps wheel;
    for (const auto& d : c.deltas) {
      const Steps steps = wheel.add(d.dx, d.dy, d.phase);
      EXPECT_EQ(steps.up, d.expected.up) << d.dx << ", " << d.dy;
      EXPECT_EQ(steps.left, d.expected.left) << d.dx << ", " << d.dy;
    }
  }
}

}  // namespace
}  // namespace velorine::control
