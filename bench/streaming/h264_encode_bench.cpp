// Per-picture cost of our H.264 encoder (BGRA in, length-prefixed NAL units and parameter sets out) on
// desktop-like 1080p pictures at 60 fps, beside two baselines measured in the same run on the same pictures
// with the same settings:
//   - libavcodec called directly: the same libswscale flags and libx264 settings, every picture converted
//     whole, packets left as they come (no wrapper, no NAL rewriting);
//   - the ffmpeg command: raw BGRA frames from a file through `ffmpeg ... -c:v libx264 ... -f null -`
//     (whole-run wall and CPU time only; ffmpeg reports no per-picture times).
// The direct run also times its two halves, the BGRA to NV12 conversion and x264, to show where time goes,
// and our converter, which converts again only what changed, is timed alone on the same pictures.
// Every encoder row gives the bit rate and the PSNR of the decoded pictures against the BGRA source (every
// tenth picture), so speed is never bought with a broken picture, and the profile its SPS announces.
// Usage: h264_encode_bench [--frames N] [--sweep]   (--sweep also times our converter's thread counts and
// whole-picture libswscale flag sets and thread counts alone, and other presets, x264 parameters and thread
// counts)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "base/bytes.h"
#include "desktop_frames.h"
#include "streaming/h264_encoder.h"
#include "streaming/nv12_converter.h"

namespace {

using velorine::bench::DesktopFrames;
using velorine::streaming::EncodedPicture;
using velorine::streaming::H264Encoder;
using velorine::streaming::H264EncoderOptions;
using velorine::streaming::PixelBuffer;
using velorine::streaming::VideoEncoderSettings;

constexpr int kFrameRate = 60;
constexpr std::int64_t kBitRate = 8'000'000;
constexpr int kKeyInterval = 600;

double wallNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double processCpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Result {
  std::string name;
  std::vector<double> frameMs;  // wall time per picture
  double cpuSeconds = 0;        // process CPU spent inside the timed calls (all encoder threads)
  double wallSeconds = 0;
  std::size_t bytes = 0;
  int frames = 0;
  double psnr = 0;      // dB, decoded against the source; 0 when not measured
  int profileIdc = 0;   // from the first SPS; 0 when not known
  std::vector<double> convertMs;  // the direct run's halves
  std::vector<double> x264Ms;

  double percentile(double p) const { return percentileOf(frameMs, p); }

  static double percentileOf(const std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
  }
};

constexpr int kDefaultScalerFlags = SWS_POINT | SWS_FULL_CHR_H_INP;  // the encoder's own at the same size

int scalerThreadsOf(const H264EncoderOptions& options) {
  if (options.scalerThreads > 0) return options.scalerThreads;
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, H264EncoderOptions::kMaxScalerThreads);
}

std::string x264ParamsOf(const H264EncoderOptions& options) {
  return options.x264Params.empty() ? "scenecut=0" : "scenecut=0:" + options.x264Params;
}

std::string describe(const H264EncoderOptions& options) {
  std::string name = options.preset;
  if (!options.x264Params.empty()) name += " " + options.x264Params;
  return name + ", x264 " + std::to_string(options.threads) + " / sws " + std::to_string(scalerThreadsOf(options)) +
         " thr";
}

const char* profileName(int idc) {
  switch (idc) {
    case 66: return "Baseline";
    case 77: return "Main";
    case 100: return "High";
    default: return "-";
  }
}

// BGRA to NV12 at the same size, BT.709 limited range: what the encoder sets up, with flags and threads given.
SwsContext* makeConverter(int flags, int threads) {
  SwsContext* sws = sws_alloc_context();
  av_opt_set_int(sws, "srcw", DesktopFrames::kWidth, 0);
  av_opt_set_int(sws, "srch", DesktopFrames::kHeight, 0);
  av_opt_set_int(sws, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(sws, "dstw", DesktopFrames::kWidth, 0);
  av_opt_set_int(sws, "dsth", DesktopFrames::kHeight, 0);
  av_opt_set_int(sws, "dst_format", AV_PIX_FMT_NV12, 0);
  av_opt_set_int(sws, "sws_flags", flags, 0);
  av_opt_set_int(sws, "threads", threads, 0);
  if (sws_init_context(sws, nullptr, nullptr) < 0) std::exit(1);
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(sws, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
  return sws;
}

// Squared BGR differences of pictures against their sources, for one PSNR over all of them.
class PsnrMeter {
 public:
  // `yuv` is a decoded or converted 4:2:0 picture (NV12 or YUV420P, BT.709 limited range); it is turned back
  // into BGRA the way a display would, with interpolated chroma, and compared with `source`.
  void add(const AVFrame* yuv, const PixelBuffer& source) {
    back_ = sws_getCachedContext(back_, yuv->width, yuv->height, static_cast<AVPixelFormat>(yuv->format),
                                 yuv->width, yuv->height, AV_PIX_FMT_BGRA,
                                 SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(back_, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    // swscale's vector code writes whole blocks of pixels, past the end of a row that is no multiple of 16
    // pixels: rows of 64-byte multiples hold that.
    const int stride = (yuv->width * 4 + 63) / 64 * 64;
    bgra_.resize(static_cast<std::size_t>(stride) * yuv->height);
    std::uint8_t* planes[1] = {bgra_.data()};
    const int strides[1] = {stride};
    sws_scale(back_, yuv->data, yuv->linesize, 0, yuv->height, planes, strides);
    for (int y = 0; y < source.height; ++y) {
      const std::uint8_t* a = source.row(y);
      const std::uint8_t* b = bgra_.data() + static_cast<std::size_t>(y) * strides[0];
      for (int x = 0; x < source.width * 4; x += 4) {
        for (int c = 0; c < 3; ++c) {
          const double d = a[x + c] - b[x + c];
          squaredError_ += d * d;
        }
      }
    }
    samples_ += static_cast<std::uint64_t>(source.width) * source.height * 3;
  }
  double decibels() const {
    if (samples_ == 0) return 0;
    const double mse = squaredError_ / static_cast<double>(samples_);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  }
  ~PsnrMeter() { sws_freeContext(back_); }

 private:
  SwsContext* back_ = nullptr;
  velorine::base::Bytes bgra_;
  double squaredError_ = 0;
  std::uint64_t samples_ = 0;
};

constexpr int kPsnrEvery = 10;  // pictures between two compared with their source

// libavcodec's H.264 decoder fed the wrapper's output as a phone gets it.
class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;  // one picture out per picture in
    if (avcodec_open2(context_, codec, nullptr) < 0) std::exit(1);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  const AVFrame* decode(const EncodedPicture& picture) {
    velorine::base::Bytes annexB;
    auto append = [&annexB](const std::uint8_t* data, std::size_t size) {
      annexB.insert(annexB.end(), {0, 0, 0, 1});
      annexB.insert(annexB.end(), data, data + size);
    };
    if (picture.sps && picture.pps) {
      append(picture.sps->data(), picture.sps->size());
      append(picture.pps->data(), picture.pps->size());
    }
    for (std::size_t at = 0; at + 4 <= picture.nalus.size();) {
      const std::size_t length = (std::size_t{picture.nalus[at]} << 24) | (std::size_t{picture.nalus[at + 1]} << 16) |
                                 (std::size_t{picture.nalus[at + 2]} << 8) | picture.nalus[at + 3];
      append(picture.nalus.data() + at + 4, std::min(length, picture.nalus.size() - at - 4));
      at += 4 + length;
    }
    av_frame_unref(frame_);
    packet_->data = annexB.data();
    packet_->size = static_cast<int>(annexB.size());
    if (avcodec_send_packet(context_, packet_) != 0) return nullptr;
    if (avcodec_receive_frame(context_, frame_) != 0) return nullptr;
    return frame_;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

void header(const char* first = "encoder") {
  std::printf("%-66s %7s %7s %8s %8s %7s %7s %6s %s\n", first, "p50 ms", "p99 ms", "wall ms", "cpu ms", "cpu/ivl",
              "Mbit/s", "PSNR", "profile");
}

void print(const Result& r, const Result* reference) {
  const double cpuPerFrameMs = r.cpuSeconds * 1000 / r.frames;
  const double wallPerFrameMs = r.wallSeconds * 1000 / r.frames;
  std::printf("%-66s", r.name.c_str());
  if (!r.frameMs.empty()) {
    std::printf(" %7.2f %7.2f", r.percentile(0.5), r.percentile(0.99));
  } else {
    std::printf(" %7s %7s", "-", "-");
  }
  std::printf(" %8.2f %8.2f %6.0f%%", wallPerFrameMs, cpuPerFrameMs, 100.0 * cpuPerFrameMs / (1000.0 / kFrameRate));
  if (r.bytes != 0) {
    std::printf(" %7.2f", static_cast<double>(r.bytes) * 8 / r.frames * kFrameRate / 1e6);
  } else {
    std::printf(" %7s", "-");  // the command's output is not counted
  }
  if (r.psnr > 0) {
    std::printf(" %6.2f", r.psnr);
  } else {
    std::printf(" %6s", "-");
  }
  std::printf(" %-8s", profileName(r.profileIdc));
  if (reference && reference != &r) {
    std::printf(" x%.3f", wallPerFrameMs / (reference->wallSeconds * 1000 / reference->frames));
  }
  std::printf("\n");
}

Result runWrapper(const DesktopFrames& desktop, int frames, const H264EncoderOptions& options, std::string name = {}) {
  Result result;
  result.name = name.empty() ? describe(options) : name;
  auto encoder = H264Encoder::create({DesktopFrames::kWidth, DesktopFrames::kHeight, kFrameRate, kBitRate,
                                      kKeyInterval},
                                     options);
  if (!encoder) {
    std::fprintf(stderr, "encoder failed: %d\n", encoder.error());
    std::exit(1);
  }
  std::vector<std::optional<EncodedPicture>> pictures(static_cast<std::size_t>(frames));
  auto picture = PixelBuffer::allocate(DesktopFrames::kWidth, DesktopFrames::kHeight);
  for (int i = 0; i < frames; ++i) {
    desktop.render(i, picture);
    const double cpu0 = processCpuNow();
    const double t0 = wallNow();
    (*encoder)->encode(picture, i / double(kFrameRate), i == 0, [&](int status, std::optional<EncodedPicture> p) {
      if (status == 0 && p) pictures[static_cast<std::size_t>(i)] = std::move(p);
    });
    const double t1 = wallNow();
    result.cpuSeconds += processCpuNow() - cpu0;
    result.wallSeconds += t1 - t0;
    result.frameMs.push_back((t1 - t0) * 1000);
  }
  result.frames = frames;

  // Quality, outside the timed calls.
  Decoder decoder;
  PsnrMeter meter;
  for (int i = 0; i < frames; ++i) {
    const auto& encoded = pictures[static_cast<std::size_t>(i)];
    if (!encoded) continue;
    result.bytes += encoded->nalus.size();
    if (encoded->sps && encoded->sps->size() > 1 && result.profileIdc == 0) result.profileIdc = (*encoded->sps)[1];
    const AVFrame* decoded = decoder.decode(*encoded);
    if (decoded && i % kPsnrEvery == 0) {
      desktop.render(i, picture);
      meter.add(decoded, picture);
    }
  }
  result.psnr = meter.decibels();
  return result;
}

// The same work with libavcodec called directly: identical settings, conversion and encoder, no wrapper. The
// conversion and the encoder are timed apart as well.
Result runDirect(const DesktopFrames& desktop, int frames, const H264EncoderOptions& options) {
  Result result;
  result.name = "libavcodec direct (same settings)";
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = DesktopFrames::kWidth;
  c->height = DesktopFrames::kHeight;
  c->pix_fmt = AV_PIX_FMT_NV12;
  c->time_base = {1, kFrameRate};
  c->framerate = {kFrameRate, 1};
  c->gop_size = kKeyInterval;
  c->max_b_frames = 0;
  c->bit_rate = kBitRate;
  c->rc_max_rate = kBitRate;
  c->rc_buffer_size = static_cast<int>(kBitRate);
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_IEC61966_2_1;
  c->thread_count = options.threads;
  c->thread_type = FF_THREAD_SLICE;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", options.preset.c_str(), 0);
  av_dict_set(&opts, "tune", "zerolatency", 0);
  av_dict_set(&opts, "profile", "high", 0);
  av_dict_set(&opts, "forced-idr", "1", 0);
  av_dict_set(&opts, "x264-params", x264ParamsOf(options).c_str(), 0);
  if (avcodec_open2(c, codec, &opts) < 0) std::exit(1);
  av_dict_free(&opts);
  AVFrame* frame = av_frame_alloc();
  frame->format = c->pix_fmt;
  frame->width = c->width;
  frame->height = c->height;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  SwsContext* sws = makeConverter(kDefaultScalerFlags, scalerThreadsOf(options));

  auto picture = PixelBuffer::allocate(DesktopFrames::kWidth, DesktopFrames::kHeight);
  for (int i = 0; i < frames; ++i) {
    desktop.render(i, picture);
    const double cpu0 = processCpuNow();
    const double t0 = wallNow();
    av_frame_make_writable(frame);
    AVFrame* source = av_frame_alloc();
    source->format = AV_PIX_FMT_BGRA;
    source->width = c->width;
    source->height = c->height;
    source->data[0] = picture.data;
    source->linesize[0] = static_cast<int>(picture.stride);
    sws_scale_frame(sws, frame, source);
    source->data[0] = nullptr;
    av_frame_free(&source);
    const double converted = wallNow();
    frame->pts = i;
    frame->pict_type = i == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    avcodec_send_frame(c, frame);
    while (avcodec_receive_packet(c, packet) == 0) {
      result.bytes += static_cast<std::size_t>(packet->size);
      av_packet_unref(packet);
    }
    const double t1 = wallNow();
    result.cpuSeconds += processCpuNow() - cpu0;
    result.wallSeconds += t1 - t0;
    result.frameMs.push_back((t1 - t0) * 1000);
    result.convertMs.push_back((converted - t0) * 1000);
    result.x264Ms.push_back((t1 - converted) * 1000);
  }
  result.frames = frames;
  sws_freeContext(sws);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  return result;
}

// The conversion alone, with the given libswscale flags and threads; the PSNR is of the NV12 pictures turned
// back into BGRA, so it is what the conversion costs in quality before any encoding.
Result runConversion(const DesktopFrames& desktop, int frames, const char* flagsName, int flags, int threads) {
  Result result;
  result.name = std::string(flagsName) + ", " + std::to_string(threads) + " threads";
  SwsContext* sws = makeConverter(flags, threads);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_NV12;
  frame->width = DesktopFrames::kWidth;
  frame->height = DesktopFrames::kHeight;
  av_frame_get_buffer(frame, 0);
  AVFrame* source = av_frame_alloc();
  PsnrMeter meter;
  auto picture = PixelBuffer::allocate(DesktopFrames::kWidth, DesktopFrames::kHeight);
  for (int i = 0; i < frames; ++i) {
    desktop.render(i, picture);
    const double cpu0 = processCpuNow();
    const double t0 = wallNow();
    source->format = AV_PIX_FMT_BGRA;
    source->width = DesktopFrames::kWidth;
    source->height = DesktopFrames::kHeight;
    source->data[0] = picture.data;
    source->linesize[0] = static_cast<int>(picture.stride);
    sws_scale_frame(sws, frame, source);
    const double t1 = wallNow();
    result.cpuSeconds += processCpuNow() - cpu0;
    result.wallSeconds += t1 - t0;
    result.frameMs.push_back((t1 - t0) * 1000);
    if (i % kPsnrEvery == 0) meter.add(frame, picture);
  }
  source->data[0] = nullptr;
  result.frames = frames;
  result.psnr = meter.decibels();
  av_frame_free(&source);
  av_frame_free(&frame);
  sws_freeContext(sws);
  return result;
}

// Our converter alone, which converts again only what changed since the previous picture; `share` receives
// the part of all pixels it converted.
Result runNv12Converter(const DesktopFrames& desktop, int frames, int threads, double& share) {
  Result result;
  result.name = "Nv12Converter (changed parts only), " + std::to_string(threads) + " threads";
  velorine::streaming::Nv12Converter converter(threads);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_NV12;
  frame->width = DesktopFrames::kWidth;
  frame->height = DesktopFrames::kHeight;
  av_frame_get_buffer(frame, 0);
  PsnrMeter meter;
  std::int64_t converted = 0;
  auto picture = PixelBuffer::allocate(DesktopFrames::kWidth, DesktopFrames::kHeight);
  for (int i = 0; i < frames; ++i) {
    desktop.render(i, picture);
    const double cpu0 = processCpuNow();
    const double t0 = wallNow();
    if (converter.convert(picture, *frame) != 0) std::exit(1);
    const double t1 = wallNow();
    result.cpuSeconds += processCpuNow() - cpu0;
    result.wallSeconds += t1 - t0;
    result.frameMs.push_back((t1 - t0) * 1000);
    converted += converter.lastConvertedPixels();
    if (i % kPsnrEvery == 0) meter.add(frame, picture);
  }
  result.frames = frames;
  result.psnr = meter.decibels();
  share = static_cast<double>(converted) / (static_cast<double>(DesktopFrames::kWidth) * DesktopFrames::kHeight * frames);
  av_frame_free(&frame);
  return result;
}

// The ffmpeg command on the same pictures, read from a raw file; its CPU comes from the child's rusage.
Result runFfmpegCommand(const DesktopFrames& desktop, int frames, const H264EncoderOptions& options) {
  Result result;
  result.name = "ffmpeg command (same settings, whole run)";
  char path[] = "/tmp/velorine-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::exit(1);
  close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    auto picture = PixelBuffer::allocate(DesktopFrames::kWidth, DesktopFrames::kHeight);
    for (int i = 0; i < frames; ++i) {
      desktop.render(i, picture);
      out.write(reinterpret_cast<const char*>(picture.data), picture.stride * picture.height);
    }
  }
  const std::string size = std::to_string(DesktopFrames::kWidth) + "x" + std::to_string(DesktopFrames::kHeight);
  const std::string rate = std::to_string(kBitRate);
  const std::string threads = std::to_string(options.threads);
  const std::string filterThreads = std::to_string(scalerThreadsOf(options));
  const std::string gop = std::to_string(kKeyInterval);
  const std::string fps = std::to_string(kFrameRate);
  // The conversion to NV12 is ffmpeg's own automatically inserted scale filter, with our libswscale flags.
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                   "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-r", fps, "-i", path,
                                   "-sws_flags", "neighbor+full_chroma_inp", "-filter_threads", filterThreads,
                                   "-pix_fmt", "nv12", "-c:v", "libx264", "-preset", options.preset,
                                   "-tune", "zerolatency", "-profile:v", "high", "-b:v", rate, "-maxrate", rate,
                                   "-bufsize", rate, "-g", gop, "-bf", "0", "-forced-idr", "1",
                                   "-x264-params", x264ParamsOf(options), "-threads", threads, "-thread_type", "slice",
                                   "-f", "null", "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const double t0 = wallNow();
  const pid_t child = fork();
  if (child == 0) {
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  result.wallSeconds = wallNow() - t0;
  std::remove(path);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ffmpeg failed (status %d)\n", status);
    return result;
  }
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
  result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  result.frames = frames;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 240;
  bool sweep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) frames = std::max(2, std::atoi(argv[++i]));
    if (arg == "--sweep") sweep = true;
  }
  av_log_set_level(AV_LOG_ERROR);
  const DesktopFrames desktop;
  const H264EncoderOptions options;

  std::printf("%d desktop-like %dx%d pictures, %d fps (frame interval %.2f ms), %lld bit/s, cpu = process CPU\n"
              "per picture (all encoder threads), cpu/ivl = that CPU as a share of one frame interval\n\n",
              frames, DesktopFrames::kWidth, DesktopFrames::kHeight, kFrameRate, 1000.0 / kFrameRate,
              static_cast<long long>(kBitRate));
  header();
  const H264EncoderOptions previous{.preset = "superfast", .threads = 4, .x264Params = "", .scalerThreads = 4};
  const auto direct = runDirect(desktop, frames, options);
  const auto ours = runWrapper(desktop, frames, options, "our H264Encoder (" + describe(options) + ")");
  const auto before = runWrapper(desktop, frames, previous, "previous defaults (" + describe(previous) + ")");
  const auto command = runFfmpegCommand(desktop, frames, options);
  print(direct, nullptr);
  print(ours, &direct);
  print(before, &direct);
  if (command.frames) print(command, &direct);
  std::printf("\nwrapper cost: wall x%.3f, cpu x%.3f of libavcodec direct (goal: within 1.10; below 1 because our\n"
              "encoder converts only what changed, where the direct run converts every picture whole)\n",
              ours.wallSeconds / direct.wallSeconds, ours.cpuSeconds / direct.cpuSeconds);
  const double convertP50 = Result::percentileOf(direct.convertMs, 0.5);
  const double x264P50 = Result::percentileOf(direct.x264Ms, 0.5);
  std::printf("where the time goes (libavcodec direct): BGRA->NV12 p50 %.2f ms, p99 %.2f ms; "
              "x264 p50 %.2f ms, p99 %.2f ms (conversion %.0f%% of the p50 sum)\n",
              convertP50, Result::percentileOf(direct.convertMs, 0.99), x264P50,
              Result::percentileOf(direct.x264Ms, 0.99), 100 * convertP50 / (convertP50 + x264P50));
  double share = 0;
  const auto changedOnly = runNv12Converter(desktop, frames, scalerThreadsOf(options), share);
  std::printf("our conversion alone: p50 %.2f ms, p99 %.2f ms, converting %.0f%% of the pixels (the rest did not "
              "change)\n",
              changedOnly.percentile(0.5), changedOnly.percentile(0.99), 100 * share);

  if (sweep) {
    std::printf("\nBGRA->NV12 alone (PSNR of the NV12 pictures turned back into BGRA):\n");
    header("converter, threads");
    for (const int threads : {1, 2, 4, 8}) print(runNv12Converter(desktop, frames, threads, share), nullptr);
    std::printf("whole pictures, libswscale alone:\n");
    struct Flags {
      const char* name;
      int flags;
    };
    const Flags flagSets[] = {
        {"fast_bilinear+full_chroma_inp", SWS_FAST_BILINEAR | SWS_FULL_CHR_H_INP},
        {"fast_bilinear", SWS_FAST_BILINEAR},
        {"bilinear+full_chroma_inp", SWS_BILINEAR | SWS_FULL_CHR_H_INP},
        {"neighbor+full_chroma_inp", SWS_POINT | SWS_FULL_CHR_H_INP},
        {"neighbor", SWS_POINT},
        {"area+full_chroma_inp", SWS_AREA | SWS_FULL_CHR_H_INP},
    };
    for (const auto& f : flagSets) {
      for (int threads : {1, 4, 8}) print(runConversion(desktop, frames, f.name, f.flags, threads), nullptr);
    }

    std::printf("\npresets, x264 parameters and threads (our encoder):\n");
    header();
    const std::string high = "cabac=1:8x8dct=1";
    const std::vector<H264EncoderOptions> candidates = {
        previous,
        {.preset = "superfast", .threads = 4, .x264Params = ""},
        {.preset = "superfast", .threads = 8, .x264Params = ""},
        {.preset = "ultrafast", .threads = 4, .x264Params = ""},
        {.preset = "ultrafast", .threads = 4, .x264Params = "8x8dct=1"},  // High with CAVLC
        {.preset = "ultrafast", .threads = 4, .x264Params = high, .scalerThreads = 4},
        {.preset = "ultrafast", .threads = 4, .x264Params = high},
        {.preset = "ultrafast", .threads = 6, .x264Params = high},
        {.preset = "ultrafast", .threads = 8, .x264Params = high},
        {.preset = "ultrafast", .threads = 4, .x264Params = high + ":deblock=0,0"},
        {.preset = "ultrafast", .threads = 6, .x264Params = high + ":deblock=0,0"},
        {.preset = "ultrafast", .threads = 8, .x264Params = high + ":deblock=0,0"},
        {.preset = "veryfast", .threads = 8, .x264Params = ""},
    };
    for (const auto& candidate : candidates) print(runWrapper(desktop, frames, candidate), nullptr);
  }
  return 0;
}
