// Drives Nv12Converter through a picture and a run of edits to it, converting after each, and checks every
// NV12 picture it leaves against one libswscale conversion of the whole picture: whatever changed, where,
// whether the picture said so, and however many threads share the bands.
//
// Input layout: byte 0 the width (2 to 160, even), byte 1 the height (2 to 48, even), byte 2 the threads
// (bits 0-1, 1 to 3) and the row padding (bits 2-3, in pixels); then 8 bytes per edit (x, y, width, height,
// blue, green, red, how: bit 0 the picture says where it changed, bit 1 the rectangle gets noise instead of one
// colour, bit 2 the converter forgets first). The first picture is the bytes after the header, repeated.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "streaming/av_handles.h"
#include "streaming/nv12_converter.h"

namespace {

using velorine::streaming::FramePtr;
using velorine::streaming::Nv12Converter;
using velorine::streaming::PixelBuffer;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "nv12 converter mismatch: %s\n", what);
    std::abort();
  }
}

FramePtr nv12Frame(int width, int height) {
  FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_NV12;
  frame->width = width;
  frame->height = height;
  check(av_frame_get_buffer(frame.get(), 0) == 0, "frame allocation");
  return frame;
}

bool samePlanes(const AVFrame& a, const AVFrame& b) {
  for (int y = 0; y < a.height; ++y) {
    if (std::memcmp(a.data[0] + y * a.linesize[0], b.data[0] + y * b.linesize[0], a.width) != 0) return false;
  }
  for (int y = 0; y < a.height / 2; ++y) {
    if (std::memcmp(a.data[1] + y * a.linesize[1], b.data[1] + y * b.linesize[1], a.width) != 0) return false;
  }
  return true;
}

void wholeConversion(const PixelBuffer& picture, AVFrame& frame) {
  SwsContext* scaler = sws_getContext(picture.width, picture.height, AV_PIX_FMT_BGRA, picture.width,
                                      picture.height, AV_PIX_FMT_NV12, SWS_POINT | SWS_FULL_CHR_H_INP, nullptr,
                                      nullptr, nullptr);
  check(scaler != nullptr, "libswscale context");
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(scaler, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
  const std::uint8_t* source[4] = {picture.data};
  const int stride[4] = {static_cast<int>(picture.stride)};
  sws_scale(scaler, source, stride, 0, picture.height, frame.data, frame.linesize);
  sws_freeContext(scaler);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int width = 2 * (1 + data[0] % 80);
  const int height = 2 * (1 + data[1] % 24);
  const int threads = 1 + data[2] % 3;
  const int padding = (data[2] >> 2) & 3;
  const std::uint8_t* rest = data + 3;
  const std::size_t restSize = size - 3;

  PixelBuffer picture;
  picture.width = width;
  picture.height = height;
  picture.stride = static_cast<std::ptrdiff_t>(width + padding) * PixelBuffer::kBytesPerPixel;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(picture.stride) * height);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = restSize == 0 ? 0 : rest[i % restSize];
  picture.data = pixels.data();
  picture.serial = 1;

  Nv12Converter converter(threads);
  auto target = nv12Frame(width, height);
  auto expected = nv12Frame(width, height);
  check(converter.convert(picture, *target) == 0, "first conversion failed");
  wholeConversion(picture, *expected);
  check(samePlanes(*target, *expected), "first picture");

  std::uint32_t noise = 1;
  for (std::size_t at = 0; at + 8 <= restSize && at < 8 * 24; at += 8) {
    const std::uint8_t* edit = rest + at;
    const int x = edit[0] % width;
    const int y = edit[1] % height;
    const int w = 1 + edit[2] % (width - x);
    const int h = 1 + edit[3] % (height - y);
    const std::uint8_t how = edit[7];
    for (int row = y; row < y + h; ++row) {
      for (int column = x; column < x + w; ++column) {
        std::uint8_t* p = picture.row(row) + static_cast<std::ptrdiff_t>(column) * 4;
        for (int c = 0; c < 3; ++c) {
          noise = noise * 1664525u + 1013904223u;
          p[c] = how & 2 ? static_cast<std::uint8_t>(noise >> 24) : edit[4 + c];
        }
      }
    }
    const std::uint64_t previous = picture.serial;
    picture.serial = previous + 1;
    picture.changed.clear();
    picture.changedSince = 0;
    if (how & 1) {
      picture.changedSince = previous;
      picture.changed.push_back({x, y, w, h});
    }
    if (how & 4) converter.forget();
    check(converter.convert(picture, *target) == 0, "conversion failed");
    wholeConversion(picture, *expected);
    check(samePlanes(*target, *expected), "after an edit");
  }
  return 0;
}
