#pragma once

// The phone's side of the sound, for tests and benchmarks: libavcodec's AAC decoder fed the way the phone
// is fed (the packets' cookie as the decoder's configuration), and the few measurements a tone needs.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "protocol/media_frames.h"

namespace velorine::testing {

class AacDecoder {
 public:
  AacDecoder();
  ~AacDecoder();
  AacDecoder(const AacDecoder&) = delete;
  AacDecoder& operator=(const AacDecoder&) = delete;

  // Decodes one "aac" packet and answers its samples, interleaved. The first packet's cookie configures the
  // decoder; none when the decoder cannot be made from it or refuses a packet.
  std::optional<std::vector<float>> decode(const protocol::AudioFrame& packet);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `frames` frames of a sine of `frequency` Hz and peak `amplitude` at 48 kHz, the same in every channel,
// interleaved, starting at phase 0 of frame `first`.
std::vector<float> sineFrames(double frequency, double amplitude, int channels, std::size_t frames,
                              std::size_t first = 0);
// One channel of interleaved samples.
std::vector<float> channelOf(std::span<const float> interleaved, int channels, int channel);
// Root mean square.
double rms(std::span<const float> samples);
// The frequency of a tone from its rising zero crossings (interpolated between samples), or 0 with fewer
// than two of them.
double toneFrequency(std::span<const float> samples, double sampleRate);
// The first index whose magnitude reaches `threshold`, or none.
std::optional<std::size_t> onsetIndex(std::span<const float> samples, float threshold);

}  // namespace velorine::testing
