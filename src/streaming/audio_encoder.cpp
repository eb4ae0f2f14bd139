/*
 * Checks captured sound and packs it into PCM frames, and turns such frames into AAC packets with
 * libavcodec. Captured buffers come in any length while the encoder takes a fixed one, so encode()
 * appends samples to a held list, encodeHeld() feeds the whole steps from it and receivePackets()
 * collects what comes out. Packet times are counted on from the first frame's time rather than
 * taken from each frame; a long gap opens a new encoder session and starts the count again. An
 * encoder keeps the channel count it was created with.
 */
#include "streaming/audio_encoder.h"

#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "streaming/av_handles.h"
#include "protocol/localization.h"
#include "streaming/codec_log.h"

namespace velorine::streaming {
namespace {

using CodecError = AudioEncoder::CodecError;

constexpr int kSampleRate = static_cast<int>(protocol::AudioFrame::kSampleRate);
constexpr int kPacketFrames = static_cast<int>(protocol::AudioFrame::kAacFrameCount);
constexpr std::size_t kBytesPerSample = sizeof(float);
constexpr std::size_t kMaxBufferFrames =
    protocol::AudioFrame::kMaxPcmBytesPerChannel / kBytesPerSample;  // 9,600: 0.2 s

CodecError unavailable(int status) { return {CodecError::Code::unavailable, status}; }

// One opened libavcodec AAC encoder and the frame it is fed through.
struct Session {
  CodecContextPtr context;
  FramePtr frame;
  // Kept per session, since a session opened by restart() begins with priming of its own.
  bool primingDropped = false;
  // Counted in samples, which is what the time base of 1/kSampleRate makes of a pts; it starts
  // from zero in each session.
  std::int64_t nextPts = 0;
};

base::Expected<Session, CodecError> openSession(int channels) {
  // By name: the native encoder, whatever other AAC encoders this libavcodec was built with.
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return base::Unexpected{unavailable(AVERROR_ENCODER_NOT_FOUND)};
  Session session;
  session.context.reset(avcodec_alloc_context3(codec));
  session.frame.reset(av_frame_alloc());
  if (!session.context || !session.frame) return base::Unexpected{unavailable(AVERROR(ENOMEM))};

  AVCodecContext* c = session.context.get();
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = kSampleRate;
  av_channel_layout_default(&c->ch_layout, channels);
  c->bit_rate = AudioEncoder::kBitRate;
  c->profile = FF_PROFILE_AAC_LOW;
  c->time_base = AVRational{1, kSampleRate};
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the AudioSpecificConfig, in `extradata`
  if (int status = avcodec_open2(c, codec, nullptr); status < 0) return base::Unexpected{unavailable(status)};
  // encodeHeld() cuts and times its input by kPacketFrames, so another frame size would break
  // both; without extradata there would be no cookie to send with the packets.
  if (c->frame_size != kPacketFrames || c->extradata_size <= 0) {
    return base::Unexpected{unavailable(AVERROR_BUG)};
  }

  AVFrame* f = session.frame.get();
  f->format = AV_SAMPLE_FMT_FLTP;
  f->sample_rate = kSampleRate;
  f->nb_samples = kPacketFrames;
  if (int status = av_channel_layout_copy(&f->ch_layout, &c->ch_layout); status < 0) {
    return base::Unexpected{unavailable(status)};
  }
  // The format, sample count and channel layout must be set by now, because the size and number of
  // the planes follow from them.
  if (int status = av_frame_get_buffer(f, 0); status < 0) return base::Unexpected{unavailable(status)};
  return session;
}

}  // namespace

std::optional<protocol::AudioFrame> pcmFrame(AudioSampleBuffer buffer, std::uint32_t seq) {
  if (buffer.format != SampleFormat::float32 || buffer.sampleRate != kSampleRate) return std::nullopt;
  if (buffer.channels != 1 && buffer.channels != 2) return std::nullopt;
  const std::size_t frameBytes = static_cast<std::size_t>(buffer.channels) * kBytesPerSample;
  const std::size_t frames = buffer.data.size() / frameBytes;
  // The size must be a whole number of frames: in stereo a frame is 8 bytes, so 4,096 bytes make
  // 512 frames, while 4,100 leave 4 over and are refused.
  if (frames == 0 || frames > kMaxBufferFrames || buffer.data.size() % frameBytes != 0) return std::nullopt;

  protocol::AudioFrame frame;
  frame.seq = seq;
  frame.time = buffer.time;
  frame.rate = kSampleRate;
  frame.channels = buffer.channels;
  frame.samples = std::move(buffer.data);
  frame.codec = "pcm";
  return frame;
}

std::string AudioEncoder::CodecError::description() const {
  switch (code) {
    case Code::unavailable:
      return protocol::interfaceText("the AAC encoder could not be made (%@)", {std::to_string(status)});
    case Code::invalid:
      return protocol::interfaceText("an audio buffer did not fit the encoder");
    case Code::encoder:
      return protocol::interfaceText("AAC encoding failed (%@)", {std::to_string(status)});
  }
  return {};
}

struct AudioEncoder::Impl {
  int channels = 0;
  Session session;
  PacketPtr packet;
  // Copied once in create() and kept over a restart(), which opens its session with the same
  // settings.
  base::Bytes cookie;
  // Interleaved samples that do not make a whole encoder frame yet.
  std::vector<float> held;
  // The time of the next packet to be given out, not of the next input; empty until the first
  // encode().
  std::optional<double> nextTime;
  // Runs on through a restart(), so the packets' numbers have no break where the sound had one.
  std::uint32_t sequence = 0;

  // Forgets the held samples and everything inside libavcodec (which has no flush for this encoder).
  std::optional<CodecError> restart() {
    held.clear();
    auto fresh = openSession(channels);
    // On failure the old session and nextTime stay, so the next frame beyond the gap tries to
    // reopen again; the held samples are gone either way.
    if (!fresh) return fresh.error();
    session = std::move(*fresh);
    return std::nullopt;
  }

  std::optional<CodecError> encodeHeld(std::vector<protocol::AudioFrame>& out) {
    // Counted in floats over all channels. With 1,024 frames a packet, a stereo step is 2,048: of
    // 5,000 held floats two steps take 4,096, and 904 wait for the next call.
    const std::size_t step = static_cast<std::size_t>(kPacketFrames) * static_cast<std::size_t>(channels);
    std::size_t used = 0;
    for (; held.size() - used >= step; used += step) {
      AVFrame* f = session.frame.get();
      // libavcodec may still hold the previous frame's buffers.
      if (int status = av_frame_make_writable(f); status < 0) return CodecError{CodecError::Code::encoder, status};
      const float* in = held.data() + used;
      for (int ch = 0; ch < channels; ++ch) {
        auto* plane = reinterpret_cast<float*>(f->data[ch]);
        // The encoder wants one plane per channel: in stereo, in[0], in[2], in[4] go to plane 0
        // and in[1], in[3], in[5] to plane 1.
        for (int i = 0; i < kPacketFrames; ++i) plane[i] = in[i * channels + ch];
      }
      f->pts = session.nextPts;
      session.nextPts += kPacketFrames;
      if (int status = avcodec_send_frame(session.context.get(), f); status < 0) {
        return CodecError{CodecError::Code::encoder, status};
      }
      // Drained after each frame, because libavcodec can refuse new input while finished packets
      // are waiting.
      if (auto error = receivePackets(out)) return error;
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(used));
    return std::nullopt;
  }

  std::optional<CodecError> receivePackets(std::vector<protocol::AudioFrame>& out) {
    while (true) {
      const int status = avcodec_receive_packet(session.context.get(), packet.get());
      // EAGAIN is the usual way out: the encoder needs more input before it has another packet.
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return std::nullopt;
      if (status < 0) return CodecError{CodecError::Code::encoder, status};
      // The first packet of a session decodes to the encoder's 1024 samples of priming silence.
      if (!std::exchange(session.primingDropped, true)) {
        av_packet_unref(packet.get());
        continue;
      }
      protocol::AudioFrame aac;
      aac.seq = sequence++;
      // encode() has set nextTime before any packet can arrive. The priming packet was skipped
      // above without moving the time or the sequence, so the first packet given out carries the
      // first frame's own time; each later one is 1,024/48,000 s, about 21.3 ms, further on.
      aac.time = *nextTime;
      aac.rate = kSampleRate;
      aac.channels = channels;
      // Copied out, since the unref below gives up the packet's data.
      aac.samples.assign(packet->data, packet->data + packet->size);
      aac.codec = "aac";
      aac.frameCount = kPacketFrames;
      aac.cookie = cookie;
      av_packet_unref(packet.get());
      out.push_back(std::move(aac));
      *nextTime += static_cast<double>(kPacketFrames) / kSampleRate;
    }
  }
};

AudioEncoder::AudioEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs that to delete it.
AudioEncoder::~AudioEncoder() = default;

base::Expected<std::unique_ptr<AudioEncoder>, AudioEncoder::CodecError> AudioEncoder::create(int channels) {
  installCodecLog();
  if (channels != 1 && channels != 2) return base::Unexpected{unavailable(AVERROR(EINVAL))};
  auto impl = std::make_unique<Impl>();
  impl->channels = channels;
  impl->packet.reset(av_packet_alloc());
  if (!impl->packet) return base::Unexpected{unavailable(AVERROR(ENOMEM))};
  auto session = openSession(channels);
  if (!session) return base::Unexpected{session.error()};
  impl->session = std::move(*session);
  const AVCodecContext* c = impl->session.context.get();
  impl->cookie.assign(c->extradata, c->extradata + c->extradata_size);
  return std::unique_ptr<AudioEncoder>(new AudioEncoder(std::move(impl)));
}

base::Expected<std::vector<protocol::AudioFrame>, AudioEncoder::CodecError> AudioEncoder::encode(
    const protocol::AudioFrame& frame) {
  Impl& s = *impl_;
  if (frame.codec != "pcm" || !frame.isValid() || frame.channels != s.channels) {
    return base::Unexpected{CodecError{CodecError::Code::invalid, 0}};
  }

  // Smaller differences in frame.time are ignored, and so is a step back. In steady sound
  // frame.time runs ahead of nextTime by the held samples and those still inside the encoder, so
  // kResetGap has to be larger than that delay.
  if (!s.nextTime) {
    s.nextTime = frame.time;
  } else if (frame.time - *s.nextTime > kResetGap) {
    // After a gap the held samples belong to another moment: start a new line at this frame.
    if (auto error = s.restart()) return base::Unexpected{*error};
    s.nextTime = frame.time;
  }

  // Single floats, not frames: 512 stereo frames count as 1,024 here.
  const std::size_t count = frame.samples.size() / kBytesPerSample;
  const std::size_t before = s.held.size();
  s.held.resize(before + count);
  std::memcpy(s.held.data() + before, frame.samples.data(), frame.samples.size());

  // Stays empty, without an error, when the held samples do not fill a step or the encoder has
  // nothing ready yet.
  std::vector<protocol::AudioFrame> packets;
  if (auto error = s.encodeHeld(packets)) return base::Unexpected{*error};
  return packets;
}

}  // namespace velorine::streaming
