#include "streaming/bitrate_controller.h"

#include <algorithm>
#include <cmath>

namespace velorine::streaming {

BitrateController BitrateController::make(std::int64_t bitRate, std::int64_t peakBitRate, std::int64_t floor) {
  BitrateController controller;
  controller.minRate = floor;
  controller.maxRate = peakBitRate;
  controller.current = std::min(peakBitRate, std::max(bitRate, floor));
  return controller;
}

std::optional<std::int64_t> BitrateController::update(double delay, double now) {
  samples.push_back(delay);
  history.push_back({now, delay});
  // Entries arrive in time order, but a clock step must not keep an old one alive: trim by the rule, not by
  // position.
  std::erase_if(history, [&](const Sample& s) { return now - s.time > kHistorySeconds; });

  const double sinceLast = now - lastAdjust;
  if (std::isnan(sinceLast) || sinceLast < kCheckInterval || samples.size() < kMinSamples) return std::nullopt;
  lastAdjust = now;

  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  samples.clear();

  double base = history.front().delay;
  for (const auto& s : history) base = std::min(base, s.delay);

  // The rate times `factor` in double precision, truncated; a product at or past the ceiling is the ceiling,
  // which also keeps the conversion back to an integer from overflowing.
  const auto scaled = [this](double factor) {
    const double product = static_cast<double>(current) * factor;
    return product >= static_cast<double>(maxRate) ? maxRate : static_cast<std::int64_t>(product);
  };
  const double spread = median - base;
  std::int64_t candidate = current;
  if (spread > kCongestedSpread) {
    candidate = scaled(kDecrease);
  } else if (spread < kClearSpread) {
    candidate = scaled(kIncrease);
  }
  const std::int64_t clamped = std::min(maxRate, std::max(candidate, minRate));
  if (clamped == current) return std::nullopt;
  current = clamped;
  return clamped;
}

}  // namespace velorine::streaming
