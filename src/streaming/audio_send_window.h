#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "protocol/media_frames.h"

namespace velorine::streaming {

// Keeps the sound on its way to the phone short enough to stay live. The server asks `admit` before it
// sends an audio packet and drops the packet when refused; the phone's acknowledgements free the place and
// refine the round-trip estimate that sizes the window. Times are the caller's clock, in seconds.
//
// A plain value without a lock: the server keeps one for its client on its own queue and replaces it with
// a fresh one whenever the client's audio starts over.
struct AudioSendWindow {
  struct Pending {
    double sent = 0;      // the caller's time when admitted
    double duration = 0;  // seconds of sound
    std::size_t bytes = 0;  // size of the packet's samples
  };

  static constexpr double kInitialRoundTrip = 0.2;
  static constexpr std::size_t kMaxBytes = 262'144;
  static constexpr std::size_t kMaxPackets = 256;
  static constexpr double kMaxRoundTripSample = 2.0;

  std::map<std::uint32_t, Pending> pending;
  double roundTrip = kInitialRoundTrip;

  // Seconds of sound sent and not yet acknowledged.
  double inFlightDuration() const;
  // The most sound that may be unacknowledged at once: 3 × roundTrip + 0.3 s within 0.75 … 2.0 s (0.75 s
  // when the estimate is not a number).
  double durationBudget() const;

  // True, and the frame recorded as pending, when it is valid, not pending already, and fits the duration
  // budget, the byte limit and the packet limit; otherwise false with nothing changed.
  bool admit(const protocol::AudioFrame& frame, double now);
  // Frees a pending packet and folds its round trip (limited to 0 … 2 s) into the estimate with weight 0.2.
  // A number that is not pending changes nothing.
  void acknowledge(std::uint32_t seq, double now);
};

}  // namespace velorine::streaming
