#pragma once

// What the streamer reads from the captured picture itself: the zoom area the phone asks for, and the
// average colours along the picture's four edges.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/host_info.h"
#include "protocol/media_frames.h"

namespace velorine::streaming {

// The zoom area the capture can show: a square in unit coordinates (so on the display it has the display's
// proportions) with a side from 0.05 to 1, wholly inside the display. The longer side of `requested` wins;
// values that are not finite fall back to 0 for the origin and 1 for the side, so any rectangle a phone
// sends gives a usable area.
protocol::UnitRect normalizedViewport(const protocol::UnitRect& requested);

// A picture in one of the layouts edge sampling reads. 4:2:0 pictures have a luma plane and an interleaved
// Cb/Cr plane at half resolution; "video range" is luma 16…235 and chroma 16…240, as the encoder is fed.
struct PictureView {
  enum class Format { nv12VideoRange, nv12FullRange, bgra };

  Format format = Format::bgra;
  int width = 0;
  int height = 0;
  const std::uint8_t* planes[2] = {nullptr, nullptr};  // BGRA: planes[0] only
  std::ptrdiff_t strides[2] = {0, 0};
};

// The average colour along each edge, one pixel in from it: 24 pixels per edge, each channel rounded to a
// multiple of 8 (255 at the top), so that noise in the picture does not make new colours every time. None
// for a picture of at most 4 pixels on a side, or one without its planes.
std::optional<protocol::EdgeColors> sampleEdgeColors(const PictureView& picture);

}  // namespace velorine::streaming
