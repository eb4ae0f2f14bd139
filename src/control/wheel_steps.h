#pragma once

#include <cstdint>

#include "protocol/input_payloads.h"

namespace velorine::control {

// Pixel scrolling for window systems that scroll only in wheel clicks (X11's buttons 4 to 7): the phone's
// pixel deltas are added up per axis and paid out as whole clicks, the remainder waiting for the next
// delta. A new gesture, or a turn of direction, starts an axis afresh so that it answers at once.
class WheelSteps {
 public:
  // About what one wheel click scrolls in common toolkits and browsers.
  static constexpr std::int64_t kPixelsPerStep = 50;
  // A larger delta is a fling or nonsense; more clicks than this would only hold the queue up.
  static constexpr std::int64_t kMaxStepsPerEvent = 60;

  struct Steps {
    std::int64_t up = 0;    // negative: down
    std::int64_t left = 0;  // negative: right
    friend bool operator==(const Steps&, const Steps&) = default;
  };

  // dy > 0 scrolls up, dx > 0 scrolls left, as EventPoster::postScroll has them.
  Steps add(std::int32_t dx, std::int32_t dy, protocol::ScrollPhase phase);

 private:
  std::int64_t restX_ = 0;
  std::int64_t restY_ = 0;
};

}  // namespace velorine::control
