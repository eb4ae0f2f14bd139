#pragma once

// The one fake display capture of the tests: the test starts it, feeds it through its output and answers
// its zoom changes by hand; filter updates are answered at once, and so are stops unless `holdStop` is set. Header-only; the includer links
// velorine_streaming.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "streaming/display_capture_driver.h"

namespace velorine::testing {

struct FakeDisplayCapture final : streaming::DisplayCaptureDriver {
  std::weak_ptr<streaming::CaptureOutput> output;  // where the test delivers pictures
  std::shared_ptr<base::Executor> queue;           // the capture queue it was made for
  std::vector<streaming::CaptureConfiguration> starts;
  Completion startDone;
  int filterUpdates = 0;
  // Zoom changes wait for the test, like a start.
  std::vector<streaming::CaptureConfiguration> updates;
  Completion updateDone;
  int stops = 0;
  // Stops wait for the test (completeStop), as a driver still closing its connection would.
  bool holdStop = false;
  Completion stopDone;

  void start(const streaming::CaptureConfiguration& configuration, Completion done) override {
    starts.push_back(configuration);
    startDone = std::move(done);
  }
  void updateFilter(Completion done) override {
    ++filterUpdates;
    done(std::nullopt);
  }
  void updateConfiguration(const streaming::CaptureConfiguration& configuration, Completion done) override {
    updates.push_back(configuration);
    updateDone = std::move(done);
  }
  void stop(Completion done) override {
    ++stops;
    if (holdStop) {
      stopDone = std::move(done);
      return;
    }
    done(std::nullopt);
  }

  // Like a real driver, each lets go of the completion once it has called it.
  void completeStart(std::optional<streaming::StreamerError> error) {
    std::exchange(startDone, nullptr)(std::move(error));
  }
  void completeUpdate(std::optional<streaming::StreamerError> error) {
    std::exchange(updateDone, nullptr)(std::move(error));
  }
  void completeStop() { std::exchange(stopDone, nullptr)(std::nullopt); }
};

}  // namespace velorine::testing
