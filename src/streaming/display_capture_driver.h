#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/executor.h"
#include "streaming/capture_source.h"
#include "streaming/pixel_buffer.h"
#include "streaming/streamer_error.h"

namespace velorine::streaming {

// A rectangle in points of the captured display.
struct PointRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const PointRect&, const PointRect&) = default;
};

// How the display is captured; the streamer builds it and later changes only `sourceRect`. The system's
// sound has a capture of its own (AudioCaptureDriver).
struct CaptureConfiguration {
  int width = 0;   // delivered picture size in pixels
  int height = 0;
  int frameRate = 60;  // at most this many pictures a second
  bool showsCursor = false;  // the pointer travels separately
  int queueDepth = 6;
  PointRect sourceRect;  // the part of the display that is captured
};

// The state a delivered screen sample reports; only complete samples carry a new picture.
enum class FrameStatus { complete, idle, blank, suspended, started, stopped };

struct ScreenSample {
  FrameStatus status = FrameStatus::complete;
  std::optional<PixelBuffer> picture;
  double presentationTime = 0;  // seconds of the capture clock
};

// Where a driver delivers: screen samples on the queue it was given, a stop notice on any thread.
class CaptureOutput {
 public:
  virtual ~CaptureOutput() = default;
  virtual void captureDidOutputScreen(ScreenSample sample) = 0;
  virtual void captureDidStop(StreamerError error) = 0;
};

// One capture stream of one display that leaves the program's own windows out. Completions may run on any
// thread, are called once, and are let go of after the call (they may hold their caller, and the driver
// itself while it works); an empty optional is success.
class DisplayCaptureDriver {
 public:
  using Completion = std::function<void(std::optional<StreamerError>)>;

  virtual ~DisplayCaptureDriver() = default;
  // Makes the stream with the content filter and starts capturing.
  virtual void start(const CaptureConfiguration& configuration, Completion done) = 0;
  // Rebuilds the content filter (our own windows may have changed) and gives it to the running stream.
  virtual void updateFilter(Completion done) = 0;
  // Gives a changed configuration to the running stream; without one, completes with `cancelled`.
  virtual void updateConfiguration(const CaptureConfiguration& configuration, Completion done) = 0;
  // Stops capturing; succeeds when no stream was made.
  virtual void stop(Completion done) = 0;
};

// Makes the driver for a display: it holds `output` weakly and delivers samples on `queue`.
using DisplayCaptureFactory = std::function<std::shared_ptr<DisplayCaptureDriver>(
    const DisplayInfo& display, std::weak_ptr<CaptureOutput> output, std::shared_ptr<base::Executor> queue)>;

}  // namespace velorine::streaming
