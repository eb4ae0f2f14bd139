#include "streaming/h264_encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "base/helper_threads.h"
#include "streaming/av_handles.h"
#include "streaming/codec_log.h"
#include "streaming/nv12_converter.h"

namespace velorine::streaming {
namespace {

constexpr std::uint8_t kNalTypeSps = 7;
constexpr std::uint8_t kNalTypePps = 8;

// Finds the next start code (00 00 01) at or after `from`; answers its position or `size`.
std::size_t findStartCode(const std::uint8_t* data, std::size_t size, std::size_t from) {
  std::size_t i = from;
  while (i + 3 <= size) {
    const void* one = std::memchr(data + i + 2, 1, size - i - 2);
    if (!one) return size;
    const std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - data);
    if (data[at - 1] == 0 && data[at - 2] == 0) return at - 2;
    i = at - 1;
  }
  return size;
}

int64_t bufferSizeFor(std::int64_t bitRate) { return bitRate; }  // one second of data

int defaultScalerThreads() {
  const auto hardware = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(hardware, 1, H264EncoderOptions::kMaxScalerThreads);
}

}  // namespace

base::Bytes annexBToLengthPrefixed(base::ByteView annexB, std::optional<base::Bytes>& sps,
                                   std::optional<base::Bytes>& pps) {
  base::Bytes out;
  // Each 3-byte start code becomes a 4-byte length, so the output is at most a third larger.
  out.reserve(annexB.size() + annexB.size() / 3 + 4);
  const std::uint8_t* data = annexB.data();
  const std::size_t size = annexB.size();
  std::size_t start = findStartCode(data, size, 0);
  while (start < size) {
    const std::size_t begin = start + 3;
    const std::size_t next = findStartCode(data, size, begin);
    std::size_t end = next;
    // Zero bytes before a start code belong to it (a 4-byte start code or trailing zeros), never to the unit.
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) {
      const std::uint8_t type = data[begin] & 0x1F;
      if (type == kNalTypeSps) {
        sps.emplace(data + begin, data + end);
      } else if (type == kNalTypePps) {
        pps.emplace(data + begin, data + end);
      } else {
        const auto length = static_cast<std::uint32_t>(end - begin);
        out.push_back(static_cast<std::uint8_t>(length >> 24));
        out.push_back(static_cast<std::uint8_t>(length >> 16));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
        out.insert(out.end(), data + begin, data + end);
      }
    }
    start = next;
  }
  return out;
}

struct H264Encoder::Impl {
  CodecContextPtr context;
  FramePtr frame;
  PacketPtr packet;
  std::unique_ptr<Nv12Converter> converter;
  std::int64_t nextPts = 0;
  std::map<std::int64_t, OutputHandler> waiting;  // pictures submitted and not yet out, by pts

  void drainPackets() {
    while (true) {
      const int status = avcodec_receive_packet(context.get(), packet.get());
      if (status != 0) {
        if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) failAll(status);
        return;
      }
      const std::int64_t pts = packet->pts;
      // Output comes in submission order (no reordering); a picture older than this one will not come.
      while (!waiting.empty() && waiting.begin()->first < pts) {
        auto handler = std::move(waiting.begin()->second);
        waiting.erase(waiting.begin());
        handler(AVERROR_UNKNOWN, std::nullopt);
      }
      auto it = waiting.find(pts);
      if (it == waiting.end()) {
        av_packet_unref(packet.get());
        continue;
      }
      auto handler = std::move(it->second);
      waiting.erase(it);
      EncodedPicture picture;
      picture.isKeyFrame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      std::optional<base::Bytes> sps;
      std::optional<base::Bytes> pps;
      picture.nalus = annexBToLengthPrefixed(base::ByteView(packet->data, static_cast<std::size_t>(packet->size)),
                                             sps, pps);
      av_packet_unref(packet.get());
      if (picture.isKeyFrame) {
        // The phone cannot start decoding at a key frame without both parameter sets.
        if (!sps || !pps) {
          handler(AVERROR_BUG, std::nullopt);
          continue;
        }
        picture.sps = std::move(sps);
        picture.pps = std::move(pps);
      }
      handler(0, std::move(picture));
    }
  }

  void failAll(int status) {
    auto handlers = std::move(waiting);
    waiting.clear();
    for (auto& [pts, handler] : handlers) handler(status, std::nullopt);
  }
};

H264Encoder::H264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Encoder::~H264Encoder() = default;

base::Expected<std::unique_ptr<VideoEncoder>, int> H264Encoder::create(const VideoEncoderSettings& settings,
                                                                        const H264EncoderOptions& options) {
  installCodecLog();
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return base::Unexpected{AVERROR_ENCODER_NOT_FOUND};
  if (settings.width <= 0 || settings.height <= 0 || settings.frameRate <= 0 || settings.averageBitRate <= 0) {
    return base::Unexpected{AVERROR(EINVAL)};
  }
  auto impl = std::make_unique<Impl>();
  impl->context.reset(avcodec_alloc_context3(codec));
  impl->frame.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->context || !impl->frame || !impl->packet) return base::Unexpected{AVERROR(ENOMEM)};
  impl->converter = std::make_unique<Nv12Converter>(options.scalerThreads > 0 ? options.scalerThreads
                                                                              : defaultScalerThreads());

  AVCodecContext* c = impl->context.get();
  c->width = settings.width;
  c->height = settings.height;
  c->pix_fmt = AV_PIX_FMT_NV12;  // 4:2:0: phones decode nothing else
  c->time_base = AVRational{1, settings.frameRate};
  c->framerate = AVRational{settings.frameRate, 1};
  c->gop_size = settings.maxKeyFrameInterval;
  c->max_b_frames = 0;
  // Average bit rate with a one-second VBV window: x264 only takes a new rate while running under VBV.
  c->bit_rate = settings.averageBitRate;
  c->rc_max_rate = settings.averageBitRate;
  c->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(bufferSizeFor(settings.averageBitRate), INT32_MAX));
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_IEC61966_2_1;
  c->thread_count = std::max(1, options.threads);
  // Slice threads add no delay; frame threads would hold pictures back by one frame per thread.
  c->thread_type = FF_THREAD_SLICE;

  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", options.preset.c_str(), 0);
  av_dict_set(&opts, "tune", "zerolatency", 0);
  av_dict_set(&opts, "profile", "high", 0);
  av_dict_set(&opts, "forced-idr", "1", 0);
  std::string params = "scenecut=0";
  if (!options.x264Params.empty()) params += ":" + options.x264Params;
  av_dict_set(&opts, "x264-params", params.c_str(), 0);
  // x264 starts its slice and lookahead threads here. The thread that calls `encode` hands each picture's
  // jobs to them one by one and then waits; a worker that preempted it as it woke would hold the other jobs
  // back until its own was done, so a picture took up to twice its time.
  const int status = [&] {
    const base::HelperThreadScope helpers;
    return avcodec_open2(c, codec, &opts);
  }();
  av_dict_free(&opts);
  if (status < 0) return base::Unexpected{status};

  AVFrame* f = impl->frame.get();
  f->format = c->pix_fmt;
  f->width = c->width;
  f->height = c->height;
  f->color_range = c->color_range;
  f->colorspace = c->colorspace;
  f->color_primaries = c->color_primaries;
  f->color_trc = c->color_trc;
  if (const int allocated = av_frame_get_buffer(f, 0); allocated < 0) return base::Unexpected{allocated};
  // Paid here, while a display capture is still setting up, rather than by the first picture.
  impl->converter->reserve(f->width, f->height);
  return std::unique_ptr<VideoEncoder>(new H264Encoder(std::move(impl)));
}

int H264Encoder::encode(const PixelBuffer& picture, double /*presentationTime*/, bool forceKeyFrame,
                        OutputHandler handler) {
  Impl& d = *impl_;
  // Rows must hold the whole width, and libswscale takes the row distance as an int.
  const auto rowBytes = static_cast<std::ptrdiff_t>(picture.width) * PixelBuffer::kBytesPerPixel;
  if (!picture.data || picture.width <= 0 || picture.height <= 0 || picture.stride < rowBytes ||
      picture.stride > std::numeric_limits<int>::max()) {
    return AVERROR(EINVAL);
  }
  // The encoder may still hold the previous picture's buffer; a fresh one starts as a copy of it, which the
  // converter relies on.
  if (const int status = av_frame_make_writable(d.frame.get()); status < 0) return status;
  if (const int status = d.converter->convert(picture, *d.frame); status < 0) return status;

  // Pictures are numbered in submission order; the encoder's time base is one frame interval, and the
  // capture time travels with the handler, not through the encoder.
  const std::int64_t pts = d.nextPts++;
  d.frame->pts = pts;
  d.frame->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  d.waiting.emplace(pts, std::move(handler));
  if (const int status = avcodec_send_frame(d.context.get(), d.frame.get()); status < 0) {
    d.waiting.erase(pts);
    return status;
  }
  d.drainPackets();
  return 0;
}

void H264Encoder::setAverageBitRate(std::int64_t bitsPerSecond) {
  if (bitsPerSecond <= 0) return;
  AVCodecContext* c = impl_->context.get();
  // libavcodec hands the new figures to x264 before the next picture.
  c->bit_rate = bitsPerSecond;
  c->rc_max_rate = bitsPerSecond;
  c->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(bufferSizeFor(bitsPerSecond), INT32_MAX));
}

}  // namespace velorine::streaming
