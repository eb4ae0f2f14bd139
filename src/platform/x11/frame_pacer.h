#pragma once

#include <chrono>
#include <optional>

namespace velorine::platform::x11 {

// When the display capture takes its next picture. Pictures fall on a fixed grid of `interval`, so the work
// of one does not push the next back and the rate holds; after a pause (a still screen) the grid starts again
// from the next picture. A picture held back because all of the capture's memory is held is taken as soon as
// a piece is let go of, in place of the tick it missed, and the grid stays where it was: holding few pictures
// costs no frame. Nothing but a wanted picture on the grid wakes the thread on its own.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FramePacer(Clock::duration interval) : interval_(interval) {}
  void setInterval(Clock::duration interval) { interval_ = interval; }

  // Whether a wanted picture may be taken at `now`.
  bool due(Clock::time_point now) const { return !awaitingMemory_ && now >= next_; }
  // A picture is taken at `now`, which is due.
  void taking(Clock::time_point now) {
    taken_ = next_;
    next_ = now - next_ < interval_ ? next_ + interval_ : now + interval_;
  }
  // The picture begun at the last `taking` found every piece of memory held, so that the next one let go of
  // calls `freed`: it waits for that, not for the grid.
  void heldBack() {
    next_ = taken_;
    awaitingMemory_ = true;
  }
  // A piece of memory may have been let go of.
  void freed() { awaitingMemory_ = false; }
  // When the thread must wake for a wanted picture; none while nothing but an event or freed memory can
  // make it due.
  std::optional<Clock::time_point> wakeAt(bool wanted) const {
    if (!wanted || awaitingMemory_) return std::nullopt;
    return next_;
  }

 private:
  Clock::duration interval_;
  Clock::time_point next_{};
  Clock::time_point taken_{};  // the tick the last picture was taken for
  bool awaitingMemory_ = false;
};

}  // namespace velorine::platform::x11
