#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "protocol/media_frames.h"
#include "streaming/pixel_buffer.h"

namespace velorine::streaming {

// A display as the window system lists it; sizes in points of the global display space.
struct DisplayInfo {
  std::uint32_t id = 0;
  double width = 0;
  double height = 0;
};

// A real or virtual display, captured by the display capture driver at `scale` pixels per point.
struct DisplaySource {
  DisplayInfo display;
  double scale = 1;
};

// Frames drawn by the caller, 30 a second. `render` gets the active zoom area in unit coordinates and may
// answer no picture, which skips that tick.
struct SyntheticSource {
  int pixelWidth = 0;
  int pixelHeight = 0;
  std::function<std::optional<PixelBuffer>(const protocol::UnitRect& viewport)> render;
};

using CaptureSource = std::variant<DisplaySource, SyntheticSource>;

}  // namespace velorine::streaming
