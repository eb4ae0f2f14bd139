/*
 * Bounds unacknowledged audio by summing the pending map afresh at each admission, so no separate
 * counter has to be kept in step, while acknowledgements shrink the map and adjust the duration
 * budget.
 */
#include "streaming/audio_send_window.h"

#include <algorithm>
#include <cmath>

namespace velorine::streaming {

double AudioSendWindow::inFlightDuration() const {
  double total = 0;
  for (const auto& [seq, entry] : pending) total += entry.duration;
  return total;
}

double AudioSendWindow::durationBudget() const {
  const double budget = 3 * roundTrip + 0.3;
  if (std::isnan(budget)) return 0.75;
  // The initial estimate of 0.2 s gives 3 * 0.2 + 0.3 = 0.9 s.
  return std::clamp(budget, 0.75, 2.0);
}

bool AudioSendWindow::admit(const protocol::AudioFrame& frame, double now) {
  std::size_t inBytes = 0;
  for (const auto& [seq, entry] : pending) inBytes += entry.bytes;
  if (!frame.isValid()) return false;
  if (pending.contains(frame.seq)) return false;
  const double duration = frame.duration();
  // The negated <= also refuses a NaN duration, which a plain > would let through.
  if (!(inFlightDuration() + duration <= durationBudget())) return false;
  if (inBytes + frame.samples.size() > kMaxBytes || pending.size() >= kMaxPackets) return false;
  pending.emplace(frame.seq, Pending{now, duration, frame.samples.size()});
  return true;
}

void AudioSendWindow::acknowledge(std::uint32_t seq, double now) {
  const auto it = pending.find(seq);
  if (it == pending.end()) return;
  // Read before the erase, which invalidates `it`.
  const double sample = now - it->second.sent;
  pending.erase(it);
  // A clock that went backwards, or a time that is not a number, says nothing about the network.
  const double counted = std::isnan(sample) ? 0.0 : std::clamp(sample, 0.0, kMaxRoundTripSample);
  // From 0.2 s, a sample of 0.7 s gives 0.14 + 0.16 = 0.3 s.
  roundTrip = 0.2 * counted + 0.8 * roundTrip;
}

}  // namespace velorine::streaming
