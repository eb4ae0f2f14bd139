#pragma once

#include <optional>

#include "base/executor.h"

namespace velorine::control {

// One event of the computer's own keyboard or pointer while the curtain holds them.
struct LocalInputEvent {
  enum class Kind {
    motion,  // the pointer moved by (dx, dy) points
    other,   // a key, a button, a scroll step, a touch, a touchpad gesture
  };
  Kind kind = Kind::other;
  double dx = 0;
  double dy = 0;
};

// Decides which local events count as someone using the computer. Every local event is kept from the
// desktop while the curtain is up; a nudge of the pointer (less than 24 points within one second) is only
// kept away, anything more, or any key or button, is reported, once per episode. A plain value: its owner
// guards it when events come on another thread.
class LocalUseClassifier {
 public:
  static constexpr double kTravelLimit = 24;                              // points
  static constexpr base::Clock::duration kTravelWindow = std::chrono::seconds(1);

  enum class Decision {
    pass,     // the curtain is down: the event is none of ours
    swallow,  // kept from the desktop, nothing to report
    report,   // kept from the desktop, and someone is at the computer
  };

  // The curtain went up: no travel, nothing reported.
  void start();
  // The curtain went down: everything passes.
  void stop();
  // A lock attempt gave up: the next local use starts another.
  void rearm() { reported_ = false; }

  bool active() const { return active_; }

  Decision classify(const LocalInputEvent& event, base::Clock::time_point now);

 private:
  bool active_ = false;
  bool reported_ = false;
  double travel_ = 0;
  std::optional<base::Clock::time_point> travelStart_;
};

}  // namespace velorine::control
