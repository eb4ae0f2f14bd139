#include "control/local_use.h"

#include <cmath>

namespace velorine::control {

void LocalUseClassifier::start() {
  active_ = true;
  reported_ = false;
  travel_ = 0;
  travelStart_.reset();
}

void LocalUseClassifier::stop() { active_ = false; }

LocalUseClassifier::Decision LocalUseClassifier::classify(const LocalInputEvent& event, base::Clock::time_point now) {
  if (!active_) return Decision::pass;
  if (event.kind == LocalInputEvent::Kind::motion) {
    // Travel adds up within one window; a window begins with the first move more than a second after the
    // previous window began, so slow drift never adds up to a report.
    if (!travelStart_ || now - *travelStart_ > kTravelWindow) {
      travel_ = 0;
      travelStart_ = now;
    }
    travel_ += std::hypot(event.dx, event.dy);
    if (travel_ < kTravelLimit) return Decision::swallow;
  }
  if (reported_) return Decision::swallow;
  reported_ = true;
  return Decision::report;
}

}  // namespace velorine::control
