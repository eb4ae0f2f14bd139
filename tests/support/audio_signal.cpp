/*
 * Turns AAC packets back into interleaved float samples and supplies the arithmetic for checking
 * them. The decoder is set up from the first packet, and later packets run through the same codec
 * context, so they belong in stream order. The free functions hold no state: one makes a test
 * tone, another picks a channel out, and the rest reduce a run of samples to a level, a frequency
 * or a starting index.
 */
#include "support/audio_signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace velorine::testing {

struct AacDecoder::Impl {
  AVCodecContext* context = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool failed = false;

  ~Impl() {
    avcodec_free_context(&context);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }

  // The cookie becomes the codec's extradata, which must be in place before avcodec_open2 reads
  // it. A failure part way can leave context set, so decode relies on failed, not on context, to
  // stay out of a half-made decoder.
  bool open(const protocol::AudioFrame& first) {
    if (!first.cookie || first.cookie->empty()) return false;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    context = avcodec_alloc_context3(codec);
    if (!context) return false;
    const auto size = first.cookie->size();
    // libavcodec requires zeroed padding here because its bit readers may run past the end. The
    // context owns the buffer, and avcodec_free_context releases it.
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) return false;
    std::copy(first.cookie->begin(), first.cookie->end(), context->extradata);
    context->extradata_size = static_cast<int>(size);
    return avcodec_open2(context, codec, nullptr) == 0;
  }
};

AacDecoder::AacDecoder() : impl_(std::make_unique<Impl>()) {}
AacDecoder::~AacDecoder() = default;

std::optional<std::vector<float>> AacDecoder::decode(const protocol::AudioFrame& packet) {
  Impl& s = *impl_;
  if (s.failed || (!s.context && !s.open(packet))) {
    s.failed = true;
    return std::nullopt;
  }
  if (av_new_packet(s.packet, static_cast<int>(packet.samples.size())) < 0) return std::nullopt;
  std::copy(packet.samples.begin(), packet.samples.end(), s.packet->data);
  const int sent = avcodec_send_packet(s.context, s.packet);
  av_packet_unref(s.packet);
  if (sent < 0) return std::nullopt;
  std::vector<float> out;
  // A packet can yield no frame yet; the result is then an empty vector rather than none.
  while (avcodec_receive_frame(s.context, s.frame) == 0) {
    const auto channels = static_cast<std::size_t>(s.frame->ch_layout.nb_channels);
    const auto frames = static_cast<std::size_t>(s.frame->nb_samples);
    const std::size_t at = out.size();
    out.resize(at + frames * channels);
    for (std::size_t ch = 0; ch < channels; ++ch) {
      // The AAC decoder answers planar floats.
      const auto* plane = reinterpret_cast<const float*>(s.frame->extended_data[ch]);
      // With 2 channels and at = 2048, frame 3 of channel 1 lands at 2048 + 3 * 2 + 1 = 2055.
      for (std::size_t i = 0; i < frames; ++i) out[at + i * channels + ch] = plane[i];
    }
    av_frame_unref(s.frame);
  }
  return out;
}

std::vector<float> sineFrames(double frequency, double amplitude, int channels, std::size_t frames,
                              std::size_t first) {
  const auto width = static_cast<std::size_t>(channels);
  std::vector<float> out(frames * width);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(first + i) / 48000.0;
    const auto value = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * t));
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i * width), width, value);
  }
  return out;
}

std::vector<float> channelOf(std::span<const float> interleaved, int channels, int channel) {
  const auto width = static_cast<std::size_t>(channels);
  std::vector<float> out;
  out.reserve(interleaved.size() / width);
  for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size(); i += width) {
    out.push_back(interleaved[i]);
  }
  return out;
}

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

double toneFrequency(std::span<const float> samples, double sampleRate) {
  std::optional<double> first;
  double last = 0;
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // A sample of exactly zero counts once: -0.5, 0, 0.5 is one rising crossing. The strict side
    // also keeps the divisor below from being zero.
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (!first) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  // N crossings span N - 1 periods: three at 10, 58 and 106 with a rate of 48000 give 2 * 48000 /
  // 96 = 1000 Hz.
  return (crossings - 1) * sampleRate / (last - *first);
}

std::optional<std::size_t> onsetIndex(std::span<const float> samples, float threshold) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) >= threshold) return i;
  }
  return std::nullopt;
}

}  // namespace velorine::testing
