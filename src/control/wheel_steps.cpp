/*
 * Turns pixel deltas into whole wheel clicks, keeping one remainder per axis between calls.
 */
#include "control/wheel_steps.h"

#include <algorithm>

namespace velorine::control {
namespace {

std::int64_t payOut(std::int64_t& rest, std::int32_t delta) {
  if ((rest > 0 && delta < 0) || (rest < 0 && delta > 0)) rest = 0;
  rest += delta;
  const std::int64_t steps = rest / WheelSteps::kPixelsPerStep;  // toward zero: the remainder keeps the sign
  rest -= steps * WheelSteps::kPixelsPerStep;
  // Clicks over the limit are dropped, not saved: from a rest of 0, a delta of 5000 makes 100
  // steps, pays 60 and leaves 0.
  return std::clamp(steps, -WheelSteps::kMaxStepsPerEvent, WheelSteps::kMaxStepsPerEvent);
}

}  // namespace

WheelSteps::Steps WheelSteps::add(std::int32_t dx, std::int32_t dy, protocol::ScrollPhase phase) {
  if (phase == protocol::ScrollPhase::began) restX_ = restY_ = 0;
  Steps steps;
  steps.left = payOut(restX_, dx);
  steps.up = payOut(restY_, dy);
  return steps;
}

}  // namespace velorine::control
