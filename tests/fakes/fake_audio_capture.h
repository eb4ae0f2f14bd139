#pragma once

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/executor.h"
#include "streaming/audio_capture_driver.h"

namespace velorine::fakes {

// A sound capture that the test feeds by hand, delivering on the capture queue as a real one does. A test
// feeding it from a thread of its own reaches it through that queue.
struct FakeAudioCapture final : streaming::AudioCaptureDriver {
  std::weak_ptr<streaming::AudioCaptureOutput> output;
  std::shared_ptr<base::Executor> queue;
  int starts = 0;
  int stops = 0;

  // A factory that keeps each capture it makes in `made`, on the capture queue.
  static streaming::AudioCaptureFactory factory(std::shared_ptr<FakeAudioCapture>& made) {
    return [&made](std::weak_ptr<streaming::AudioCaptureOutput> to, std::shared_ptr<base::Executor> on) {
      made = std::make_shared<FakeAudioCapture>();
      made->output = std::move(to);
      made->queue = std::move(on);
      return made;
    };
  }

  void start() override { ++starts; }
  void stop() override { ++stops; }
  void deliver(streaming::AudioSampleBuffer buffer) {
    queue->post([output = output, buffer = std::move(buffer)]() mutable {
      if (auto out = output.lock()) out->captureDidOutputAudio(std::move(buffer));
    });
  }
  void fail(std::string reason) {
    queue->post([output = output, reason = std::move(reason)] {
      if (auto out = output.lock()) out->audioCaptureDidFail(reason);
    });
  }
};

// Interleaved float samples as a capture hands them over.
inline streaming::AudioSampleBuffer sampleBuffer(std::span<const float> samples, int channels, double time,
                                                 int rate = 48000,
                                                 streaming::SampleFormat format = streaming::SampleFormat::float32) {
  base::Bytes data(samples.size_bytes());
  std::memcpy(data.data(), samples.data(), data.size());
  return {format, rate, channels, time, std::move(data)};
}

}  // namespace velorine::fakes
