#pragma once

#include <cstdint>
#include <string>

#include "streaming/capture_source.h"
#include "streaming/display_capture_driver.h"

namespace velorine::streaming {

// One display of the desktop as the window system lists it (a RandR monitor on X11): what the capture driver
// captures and what the host model offers for sharing. Bounds are in global display points, origin at the
// top-left of the desktop, y growing downwards; on X11 a point is a pixel.
struct DisplayDescription {
  std::uint32_t id = 0;  // stable while the display exists: the monitor's name atom on X11
  std::string name;      // the window system's name for it ("DP-1", or a virtual monitor's name)
  PointRect bounds;
  bool primary = false;

  DisplayInfo info() const { return {id, bounds.width, bounds.height}; }

  friend bool operator==(const DisplayDescription&, const DisplayDescription&) = default;
};

}  // namespace velorine::streaming
