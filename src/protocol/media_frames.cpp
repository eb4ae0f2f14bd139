/*
 * Builds the binary payload of a video frame, and checks and times audio packets. The payload's
 * exact size is worked out first, which is also where oversized parameter sets are refused, so
 * nothing is written for a frame that fails. Multi-byte header numbers go out big-endian through
 * small helpers that write into memory the caller has already sized.
 */
#include "protocol/media_frames.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace velorine::protocol {
namespace {

constexpr std::size_t kMaxParameterSetSize = std::numeric_limits<std::uint16_t>::max();

void putU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

void putU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void putU64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

std::size_t parameterSetSize(const std::optional<base::Bytes>& set) { return set ? set->size() : 0; }

}  // namespace

std::uint16_t quantizeViewportValue(double value) {
  // `!(value > 0)` also catches NaN, which the streamer never produces but must not reach lround.
  if (!(value > 0)) return 0;
  // Capping before scaling keeps the result within 16 bits, even for infinity. 0.5 scales to
  // 32767.5 and becomes 32768.
  return static_cast<std::uint16_t>(std::lround(std::min(value, 1.0) * 65535.0));
}

std::optional<std::size_t> videoFramePayloadSize(const VideoFrame& frame) {
  std::size_t size = kVideoFrameHeaderSize + frame.nalus.size();
  if (frame.isKeyFrame) {
    const auto sps = parameterSetSize(frame.sps);
    const auto pps = parameterSetSize(frame.pps);
    if (sps > kMaxParameterSetSize || pps > kMaxParameterSetSize) return std::nullopt;
    // Both length fields are present on a key frame even when a set is missing. With a 20-byte
    // sps, a 4-byte pps and 1000 bytes of NAL units the total is 25 + 1000 + 2 + 20 + 2 + 4 =
    // 1053.
    size += 2 + sps + 2 + pps;
  }
  return size;
}

bool appendVideoFramePayload(const VideoFrame& frame, base::Bytes& out) {
  const auto size = videoFramePayloadSize(frame);
  if (!size) return false;
  const std::size_t start = out.size();
  const std::size_t headerEnd = start + (*size - frame.nalus.size());
  // Header and parameter sets are written in place; the NAL units are appended once, unparsed.
  out.reserve(start + *size);
  out.resize(headerEnd);
  // Taken after the resize, which may move the buffer. The header starts at the old end of out, so
  // bytes already there are kept.
  std::uint8_t* p = out.data() + start;

  putU32(p, frame.seq);
  p[4] = frame.isKeyFrame ? 1 : 0;
  putU16(p + 5, frame.width);
  putU16(p + 7, frame.height);
  putU64(p + 9, std::bit_cast<std::uint64_t>(frame.captureTime));

  // A rectangle with a negative side is the same rectangle seen from its other corner.
  const auto& v = frame.viewport;
  // With x 0.75 and width -0.5 the left edge is 0.25, and the width is sent as 0.5.
  const double minX = v.width < 0 ? v.x + v.width : v.x;
  const double minY = v.height < 0 ? v.y + v.height : v.y;
  putU16(p + 17, quantizeViewportValue(minX));
  putU16(p + 19, quantizeViewportValue(minY));
  putU16(p + 21, quantizeViewportValue(std::abs(v.width)));
  putU16(p + 23, quantizeViewportValue(std::abs(v.height)));
  p += kVideoFrameHeaderSize;

  if (frame.isKeyFrame) {
    for (const auto* set : {&frame.sps, &frame.pps}) {
      const auto length = parameterSetSize(*set);
      putU16(p, static_cast<std::uint16_t>(length));
      p += 2;
      // Length 0 also stands for an absent set, which must not be dereferenced.
      if (length != 0) std::copy((*set)->begin(), (*set)->end(), p);
      p += length;
    }
  }
  out.insert(out.end(), frame.nalus.begin(), frame.nalus.end());
  return true;
}

std::optional<base::Bytes> encodeVideoFrame(const VideoFrame& frame) {
  base::Bytes out;
  if (!appendVideoFramePayload(frame, out)) return std::nullopt;
  return out;
}

bool AudioFrame::isValid() const {
  if (!std::isfinite(time) || time < 0) return false;
  if (rate != static_cast<double>(kSampleRate)) return false;
  if (channels != 1 && channels != 2) return false;
  if (samples.empty()) return false;
  if (codec == "aac") {
    if (frameCount != kAacFrameCount) return false;
    if (samples.size() > kMaxAacPacketBytes) return false;
    return !cookie || cookie->size() <= kMaxCookieBytes;
  }
  if (codec == "pcm") {
    const auto channelCount = static_cast<std::size_t>(channels);
    // One sample for each channel takes channelCount * 4 bytes, so a packet may not end partway
    // through. Stereo allows up to 76,800 bytes, which is 9,600 sample frames or 0.2 seconds.
    return samples.size() <= channelCount * kMaxPcmBytesPerChannel && samples.size() % (channelCount * 4) == 0;
  }
  return false;
}

double AudioFrame::duration() const {
  if (codec == "aac") return frameCount ? static_cast<double>(*frameCount) / rate : 0.0;
  // At least one channel is assumed so that a zero count does not divide by zero. A stereo packet
  // of 7,680 bytes gives 960 sample frames, or 0.02 seconds at 48 kHz.
  const double bytesPerFrame = 4.0 * static_cast<double>(std::max<std::int64_t>(channels, 1));
  return static_cast<double>(samples.size()) / bytesPerFrame / rate;
}

}  // namespace velorine::protocol
