#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/expected.h"
#include "streaming/pixel_buffer.h"

namespace velorine::streaming {

// What the streamer asks of an encoder when it makes one.
struct VideoEncoderSettings {
  int width = 0;
  int height = 0;
  int frameRate = 60;
  std::int64_t averageBitRate = 0;
  int maxKeyFrameInterval = 600;
};

// One encoded picture in the form the phone takes it: NAL units each preceded by a 4-byte big-endian
// length; on key frames the sequence and picture parameter sets separately, without prefix.
struct EncodedPicture {
  bool isKeyFrame = false;
  std::optional<base::Bytes> sps;
  std::optional<base::Bytes> pps;
  base::Bytes nalus;
};

// A real-time H.264 encoder. The streamer's flow control is tested against a fake one.
class VideoEncoder {
 public:
  // Called once per accepted picture, on any thread, possibly before `encode` returns: status 0 with the
  // picture, or a non-zero status (or no picture) when the encoder could not produce it.
  using OutputHandler = std::function<void(int status, std::optional<EncodedPicture> picture)>;

  virtual ~VideoEncoder() = default;

  // Submits one picture (scaled to the encoder's size when it differs). Answers 0 when the picture was
  // accepted; a non-zero status means it was refused and `handler` will not be called.
  virtual int encode(const PixelBuffer& picture, double presentationTime, bool forceKeyFrame,
                     OutputHandler handler) = 0;
  // Changes the average bit rate from the next picture on.
  virtual void setAverageBitRate(std::int64_t bitsPerSecond) = 0;
};

// Makes an encoder, or answers the encoder library's non-zero status.
using VideoEncoderFactory =
    std::function<base::Expected<std::unique_ptr<VideoEncoder>, int>(const VideoEncoderSettings&)>;

}  // namespace velorine::streaming
