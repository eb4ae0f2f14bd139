#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "protocol/media_frames.h"
#include "streaming/audio_capture_driver.h"

namespace velorine::streaming {

// The PCM frame the encoder takes for one captured buffer: 32-bit floats at 48 kHz, one or two channels, 1 to
// 9,600 frames. Anything else (another rate or sample format, more channels, a buffer too long or not made of
// whole frames) answers none and is meant to be skipped without complaint. Takes the samples over from
// `buffer` without copying them.
std::optional<protocol::AudioFrame> pcmFrame(AudioSampleBuffer buffer, std::uint32_t seq);

// PCM to AAC-LC at 48 kHz and 128 kbit/s with libavcodec's own AAC encoder, one packet per 1024 frames.
//
// Packets are numbered from 0 (wrapping) and timed on a line that starts at the first PCM frame's time and
// runs on by exactly 1024 / 48,000 s per packet; a PCM frame that arrives more than 0.25 s after the next
// packet's time starts the line again at its own time (the encoder forgets the samples it held then), while
// the numbers run on. Each packet decodes to the 1024 samples captured at its time: the encoder's leading
// packet of priming silence is never handed out (docs/ARCHITECTURE.md). Every packet carries the
// AudioSpecificConfig as its cookie, which is all a decoder needs to start at any packet.
class AudioEncoder {
 public:
  struct CodecError {
    enum class Code {
      unavailable,  // the encoder could not be made
      invalid,      // a PCM frame was refused: not "pcm", not well formed, or another channel count
      encoder,      // libavcodec failed to encode; `status` is its error
    };
    Code code = Code::invalid;
    int status = 0;

    std::string description() const;
    friend bool operator==(const CodecError&, const CodecError&) = default;
  };

  static constexpr std::int64_t kBitRate = 128'000;
  static constexpr double kResetGap = 0.25;  // seconds

  // An encoder for 1 or 2 channels; other counts, or a libavcodec without its AAC encoder, are `unavailable`.
  static base::Expected<std::unique_ptr<AudioEncoder>, CodecError> create(int channels);
  ~AudioEncoder();

  // Encodes one PCM frame and answers the packets it completed, possibly none.
  base::Expected<std::vector<protocol::AudioFrame>, CodecError> encode(const protocol::AudioFrame& frame);

 private:
  struct Impl;
  explicit AudioEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velorine::streaming
