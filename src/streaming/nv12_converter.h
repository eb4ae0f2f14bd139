#pragma once

#include <memory>

#include "streaming/pixel_buffer.h"

struct AVFrame;

namespace velorine::streaming {

// BGRA to NV12 (BT.709, limited range), for the encoder's input picture: pictures of even size at the
// target's size through bgraRowsToNv12 (SIMD, one pass), others whole through libswscale, which gives the
// same bytes where both apply.
//
// A desktop changes little from one picture to the next, so at the same size only what changed is converted
// again: each 64-pixel block of each band of 16 rows is compared with the previous picture through a digest
// kept of it, and the columns between a band's first and last changed block are converted into the NV12
// picture kept from last time. A picture that says
// where it differs from the previous one (PixelBuffer::changedSince) is compared there only. The bands are shared
// out over `threads` threads (the caller's included). A picture of another size than the target, or of odd
// width or height, is converted whole.
class Nv12Converter {
 public:
  static constexpr int kBandRows = 16;
  static constexpr int kBlockColumns = 64;

  explicit Nv12Converter(int threads);
  ~Nv12Converter();
  Nv12Converter(const Nv12Converter&) = delete;
  Nv12Converter& operator=(const Nv12Converter&) = delete;

  // Converts `picture` into `target`, an allocated NV12 frame. Unless `forget` was called since, `target`
  // must still hold what the previous call left in it. Answers 0 or a negative AVERROR.
  int convert(const PixelBuffer& picture, AVFrame& target);

  // The next picture is converted whole.
  void forget();
  // Makes room now for what is kept of pictures of `width` x `height` (their block digests, 16 KiB at
  // 1920x1080), ahead of the first conversion. Nothing is kept until a picture is converted.
  void reserve(int width, int height);

  // What the last `convert` converted, in pixels: the whole picture, or only its changed spans.
  std::int64_t lastConvertedPixels() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velorine::streaming
