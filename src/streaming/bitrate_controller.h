#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace velorine::streaming {

// Chooses the encoder's average bit rate from the delays between handing a frame over and the phone's
// acknowledgement. The smallest delay of the last 10 s stands for the path's base delay: when the median
// of the recent delays rises clearly above it the rate falls by 30 %, while it stays close the rate climbs
// by 15 %. Used on the streamer's capture queue only.
struct BitrateController {
  struct Sample {
    double time = 0;
    double delay = 0;
  };

  static constexpr double kHistorySeconds = 10;
  static constexpr double kCheckInterval = 1;
  static constexpr std::size_t kMinSamples = 5;
  static constexpr double kCongestedSpread = 0.08;
  static constexpr double kClearSpread = 0.025;
  static constexpr double kDecrease = 0.7;
  static constexpr double kIncrease = 1.15;

  std::int64_t minRate = 0;
  std::int64_t maxRate = 0;
  std::int64_t current = 0;
  std::vector<double> samples;  // delays since the last check
  std::deque<Sample> history;   // every delay of the last 10 s
  double lastAdjust = 0;

  // The controller a stream starts with: the configured rate, raised to at least `floor` and capped by
  // `peak`, moving between `floor` and `peak`.
  static BitrateController make(std::int64_t bitRate, std::int64_t peakBitRate,
                                std::int64_t floor = 1'000'000);

  // Takes one acknowledgement's delay (seconds) at time `now` (seconds of the monotonic clock). Answers the
  // new rate when it changed.
  std::optional<std::int64_t> update(double delay, double now);
};

}  // namespace velorine::streaming
