// Per-picture cost of our H.264 encoder (BGRA in, length-prefixed NAL units and parameter sets out) on
// desktop-like 1080p pictures at 60 fps, beside two baselines measured in the same run on the same pictures
// with the same settings:
//   - libavcodec called directly: the same libswscale conversion and libx264 settings, packets left as they
//     come (no wrapper, no NAL rewriting);
//   - the ffmpeg command: raw BGRA frames from a file through `ffmpeg ... -c:v libx264 ... -f null -`
//     (whole-run wall and CPU time only; ffmpeg reports no per-picture times).
// Usage: h264_encode_bench [--frames N] [--sweep]   (--sweep also times other presets and thread counts)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "desktop_frames.h"
#include "streaming/h264_encoder.h"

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

  double percentile(double p) const {
    if (frameMs.empty()) return 0;
    auto sorted = frameMs;
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
  }
};

void print(const Result& r, const Result* reference) {
  const double cpuPerFrameMs = r.cpuSeconds * 1000 / r.frames;
  const double wallPerFrameMs = r.wallSeconds * 1000 / r.frames;
  std::printf("%-44s", r.name.c_str());
  if (!r.frameMs.empty()) {
    std::printf(" %8.2f %8.2f", r.percentile(0.5), r.percentile(0.99));
  } else {
    std::printf(" %8s %8s", "-", "-");
  }
  std::printf(" %9.2f %9.2f %7.0f%%", wallPerFrameMs, cpuPerFrameMs, 100.0 * cpuPerFrameMs / (1000.0 / kFrameRate));
  if (r.bytes != 0) {
    std::printf(" %8.2f", static_cast<double>(r.bytes) * 8 / r.frames * kFrameRate / 1e6);
  } else {
    std::printf(" %8s", "-");  // the command's output is not counted
  }
  if (reference && reference != &r) {
    std::printf("   x%.3f", wallPerFrameMs / (reference->wallSeconds * 1000 / reference->frames));
  }
  std::printf("\n");
}

Result runWrapper(const DesktopFrames& desktop, int frames, const H264EncoderOptions& options) {
  Result result;
  result.name = "our H264Encoder (" + options.preset + ", " + std::to_string(options.threads) + " threads)";
  auto encoder = H264Encoder::create({DesktopFrames::kWidth, DesktopFrames::kHeight, kFrameRate, kBitRate,
                                      kKeyInterval},
                                     options);
  if (!encoder) {
    std::fprintf(stderr, "encoder failed: %d\n", encoder.error());
    std::exit(1);
  }
  auto picture = PixelBuffer::allocate(DesktopFrames::kWidth, DesktopFrames::kHeight);
  for (int i = 0; i < frames; ++i) {
    desktop.render(i, picture);
    const double cpu0 = processCpuNow();
    const double t0 = wallNow();
    (*encoder)->encode(picture, i / double(kFrameRate), i == 0, [&](int status, std::optional<EncodedPicture> p) {
      if (status == 0 && p) result.bytes += p->nalus.size();
    });
    const double t1 = wallNow();
    result.cpuSeconds += processCpuNow() - cpu0;
    result.wallSeconds += t1 - t0;
    result.frameMs.push_back((t1 - t0) * 1000);
  }
  result.frames = frames;
  return result;
}

// The same work with libavcodec called directly: identical settings, conversion and encoder, no wrapper.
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
  av_dict_set(&opts, "x264-params", "scenecut=0", 0);
  if (avcodec_open2(c, codec, &opts) < 0) std::exit(1);
  av_dict_free(&opts);
  AVFrame* frame = av_frame_alloc();
  frame->format = c->pix_fmt;
  frame->width = c->width;
  frame->height = c->height;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  SwsContext* sws = sws_alloc_context();
  av_opt_set_int(sws, "srcw", c->width, 0);
  av_opt_set_int(sws, "srch", c->height, 0);
  av_opt_set_int(sws, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(sws, "dstw", c->width, 0);
  av_opt_set_int(sws, "dsth", c->height, 0);
  av_opt_set_int(sws, "dst_format", AV_PIX_FMT_NV12, 0);
  av_opt_set_int(sws, "sws_flags", SWS_FAST_BILINEAR | SWS_FULL_CHR_H_INP, 0);
  av_opt_set_int(sws, "threads", options.threads, 0);
  if (sws_init_context(sws, nullptr, nullptr) < 0) std::exit(1);
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(sws, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);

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
  }
  result.frames = frames;
  sws_freeContext(sws);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&c);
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
  const std::string gop = std::to_string(kKeyInterval);
  const std::string fps = std::to_string(kFrameRate);
  // The conversion to NV12 is ffmpeg's own automatically inserted scale filter, with our libswscale flags.
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                   "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-r", fps, "-i", path,
                                   "-sws_flags", "fast_bilinear+full_chroma_inp", "-filter_threads", threads, "-pix_fmt", "nv12", "-c:v", "libx264", "-preset", options.preset,
                                   "-tune", "zerolatency", "-profile:v", "high", "-b:v", rate, "-maxrate", rate,
                                   "-bufsize", rate, "-g", gop, "-bf", "0", "-forced-idr", "1",
                                   "-x264-params", "scenecut=0", "-threads", threads, "-thread_type", "slice",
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

void header() {
  std::printf("%-44s %8s %8s %9s %9s %8s %8s\n", "encoder", "p50 ms", "p99 ms", "wall ms", "cpu ms", "cpu/ivl",
              "Mbit/s");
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
  const auto direct = runDirect(desktop, frames, options);
  const auto ours = runWrapper(desktop, frames, options);
  const auto command = runFfmpegCommand(desktop, frames, options);
  print(direct, nullptr);
  print(ours, &direct);
  if (command.frames) print(command, &direct);
  std::printf("\nwrapper cost: wall x%.3f, cpu x%.3f of libavcodec direct (goal: within 1.10)\n",
              ours.wallSeconds / direct.wallSeconds, ours.cpuSeconds / direct.cpuSeconds);

  if (sweep) {
    std::printf("\npresets and threads (our encoder):\n");
    header();
    for (const char* preset : {"ultrafast", "superfast", "veryfast"}) {
      for (int threads : {1, 4, 8}) print(runWrapper(desktop, frames, {preset, threads}), nullptr);
    }
  }
  return 0;
}
