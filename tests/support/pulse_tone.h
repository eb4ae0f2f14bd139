#pragma once

// The sound side of the tests labelled audio: scripts/with-test-services.sh starts a PulseAudio daemon of the
// run's own with the null sink "velorine_test_sink" as the default output and sets VELORINE_TEST_PULSE=1;
// a test plays a tone into it and records the sink's monitor.

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace velorine::testing {

// Plays a 1 kHz tone of peak 0.5 in stereo at 48 kHz into `sink` (the default when empty) until destroyed.
class TonePlayer {
 public:
  static constexpr double kFrequency = 1000;
  static constexpr double kAmplitude = 0.5;

  explicit TonePlayer(std::string sink = {});
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  // True once the first samples were written.
  bool started();

 private:
  void play();

  std::string sink_;
  std::atomic<bool> stop_{false};
  std::promise<bool> started_;
  std::thread thread_;
};

}  // namespace velorine::testing

// In a test or SetUp: fails when CI is set and skips elsewhere unless this run has its own PulseAudio.
#define VELORINE_REQUIRE_TEST_PULSE()                                                                       \
  do {                                                                                                      \
    if (std::getenv("VELORINE_TEST_PULSE") == nullptr) {                                                    \
      if (std::getenv("CI") != nullptr) {                                                                   \
        FAIL() << "no PulseAudio: VELORINE_TEST_PULSE is unset; run through scripts/with-test-services.sh"; \
      }                                                                                                     \
      GTEST_SKIP() << "no PulseAudio for this run (VELORINE_TEST_PULSE is unset); "                         \
                      "run through scripts/with-test-services.sh";                                          \
    }                                                                                                       \
  } while (false)
