#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/executor.h"

namespace velorine::streaming {

// How the samples of a captured audio buffer are stored.
enum class SampleFormat { float32, int16, other };

// One buffer of system audio as the capture delivered it: interleaved samples in the machine's byte order,
// `time` the moment its first frame was in the sink, in seconds of the monotonic clock (the clock of the
// video capture times).
struct AudioSampleBuffer {
  SampleFormat format = SampleFormat::float32;
  int sampleRate = 0;
  int channels = 0;
  double time = 0;
  base::Bytes data;
};

// Where an audio capture delivers, always on the queue it was given.
class AudioCaptureOutput {
 public:
  virtual ~AudioCaptureOutput() = default;
  virtual void captureDidOutputAudio(AudioSampleBuffer buffer) = 0;
  // The capture could not start or has ended for good (no sound server, the server went away); called at most
  // once, and nothing follows it.
  virtual void audioCaptureDidFail(std::string reason) = 0;
};

// The system's sound as it goes to the speakers: the output that is the default now, following a change of
// the default, without the program's own sound. Asks for 48 kHz stereo 32-bit floats in buffers of at most
// 0.2 s. Made, started and stopped on the capture queue.
class AudioCaptureDriver {
 public:
  virtual ~AudioCaptureDriver() = default;
  virtual void start() = 0;
  // Ends the capture; a buffer already on its way to the queue may still arrive. Also done by destruction.
  virtual void stop() = 0;
};

// Makes the capture: it holds `output` weakly and delivers on `queue`.
using AudioCaptureFactory = std::function<std::shared_ptr<AudioCaptureDriver>(
    std::weak_ptr<AudioCaptureOutput> output, std::shared_ptr<base::Executor> queue)>;

}  // namespace velorine::streaming
