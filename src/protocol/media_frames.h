#pragma once

// The two media records the host streams to the phone: the binary video frame (kind-2 payload) and the
// audio frame that travels as JSON inside the `audio` server message.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/bytes.h"
#include "protocol/coding.h"

namespace velorine::protocol {

// A rectangle in coordinates normalised to the shared display: (0, 0, 1, 1) is the whole display.
struct UnitRect {
  double x = 0;
  double y = 0;
  double width = 1;
  double height = 1;

  friend bool operator==(const UnitRect&, const UnitRect&) = default;
};

// One encoded video frame. `nalus` holds the encoder's NAL units, each preceded by its length as a 4-byte
// big-endian number (no start codes); key frames carry the parameter sets separately, without prefix.
struct VideoFrame {
  std::uint32_t seq = 0;
  bool isKeyFrame = false;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  double captureTime = 0;
  UnitRect viewport;
  std::optional<base::Bytes> sps;
  std::optional<base::Bytes> pps;
  base::Bytes nalus;
};

inline constexpr std::size_t kVideoFrameHeaderSize = 25;

// One viewport number as the 16-bit fraction of 65535 the payload carries: 0 at or below 0 (and for NaN),
// 65535 at or above 1, otherwise the nearest step with halves rounded away from zero.
std::uint16_t quantizeViewportValue(double value);

// Size of the binary payload of `frame`, or none when a parameter set does not fit its 16-bit length.
std::optional<std::size_t> videoFramePayloadSize(const VideoFrame& frame);

// Appends the binary payload to `out` (so a caller can put its own frame header in front without a second
// copy of the picture data). Returns false, leaving `out` unchanged, when a parameter set exceeds 65,535
// bytes; H.264 parameter sets are far smaller, so such a frame is refused rather than cut.
bool appendVideoFramePayload(const VideoFrame& frame, base::Bytes& out);

// The binary payload in one buffer: 25-byte header, parameter sets on key frames, then the NAL units.
std::optional<base::Bytes> encodeVideoFrame(const VideoFrame& frame);

// One audio packet: an AAC packet ("aac") or interleaved 32-bit float samples ("pcm").
struct AudioFrame {
  std::uint32_t seq = 0;
  double time = 0;
  double rate = 0;
  std::int64_t channels = 0;
  base::Bytes samples;
  std::string codec;
  std::optional<std::int64_t> frameCount;
  std::optional<base::Bytes> cookie;

  static constexpr std::int64_t kSampleRate = 48000;
  static constexpr std::int64_t kAacFrameCount = 1024;
  static constexpr std::size_t kMaxAacPacketBytes = 8192;
  static constexpr std::size_t kMaxCookieBytes = 4096;
  static constexpr std::size_t kMaxPcmBytesPerChannel = 38400;

  // Well-formed: a finite non-negative time, 48 kHz, one or two channels, some samples, and the size
  // rules of its codec.
  bool isValid() const;
  // Playing time in seconds.
  double duration() const;

  static constexpr auto kFields = std::make_tuple(
      field("seq", &AudioFrame::seq), field("time", &AudioFrame::time), field("rate", &AudioFrame::rate),
      field("channels", &AudioFrame::channels), field("samples", &AudioFrame::samples),
      field("codec", &AudioFrame::codec), field("frameCount", &AudioFrame::frameCount),
      field("cookie", &AudioFrame::cookie));
};

}  // namespace velorine::protocol
