#pragma once

#include <cstddef>

#include "base/bytes.h"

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

}  // namespace velorine::streaming
