#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "streaming/video_encoder.h"

namespace velorine::streaming {

// Options of the software encoder that are ours to choose, not the stream's. The defaults were measured with
// bench/streaming/h264_encode_bench (`--sweep`) on desktop-like 1080p pictures; see docs/ARCHITECTURE.md.
struct H264EncoderOptions {
  std::string preset = "ultrafast";
  int threads = 6;  // x264 slice threads (and as many lookahead threads)
  // More x264 parameters ("name=value:..."), applied after the preset. "ultrafast" turns CABAC and the 8x8
  // transform off, and with them the High profile; these bring both back for little time.
  std::string x264Params = "cabac=1:8x8dct=1";
  // Threads of the BGRA to NV12 conversion (see Nv12Converter), which runs before x264 and so competes with
  // none of its threads; 0 means one per hardware thread, at most kMaxScalerThreads.
  int scalerThreads = 0;

  static constexpr int kMaxScalerThreads = 8;
};

// H.264 through libavcodec's libx264: real time (zero-latency tuning, one packet per picture, no frame
// reordering), High profile, 4:2:0 only, key frames only when asked for or after the key-frame interval
// (no scene-cut key frames), average bit rate changeable between pictures. BGRA pictures are converted to
// NV12 by Nv12Converter, only where they changed, and scaled when their size differs from the encoder's. Runs
// synchronously: the output handler is called before `encode` returns.
class H264Encoder final : public VideoEncoder {
 public:
  static base::Expected<std::unique_ptr<VideoEncoder>, int> create(const VideoEncoderSettings& settings,
                                                                    const H264EncoderOptions& options = {});
  ~H264Encoder() override;

  int encode(const PixelBuffer& picture, double presentationTime, bool forceKeyFrame,
             OutputHandler handler) override;
  void setAverageBitRate(std::int64_t bitsPerSecond) override;

 private:
  struct Impl;
  explicit H264Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Splits an Annex-B byte stream into length-prefixed NAL units (4-byte big-endian lengths), taking the
// sequence and picture parameter sets out. Answers the rewritten units; `sps` and `pps` receive the
// parameter sets found (the last of each).
base::Bytes annexBToLengthPrefixed(base::ByteView annexB, std::optional<base::Bytes>& sps,
                                   std::optional<base::Bytes>& pps);

}  // namespace velorine::streaming
