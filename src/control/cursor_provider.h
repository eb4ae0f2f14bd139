#pragma once

#include <optional>

#include "base/bytes.h"
#include "control/geometry.h"

namespace velorine::control {

// The pointer's current image. Sent to the phone flat: hot spot as hotX/hotY, size as width/height.
struct CursorImage {
  base::Bytes png;
  Point hotSpot;  // points
  Size size;      // points
  friend bool operator==(const CursorImage&, const CursorImage&) = default;
};

// The server's source of the pointer image; called on the main thread.
class CursorProvider {
 public:
  virtual ~CursorProvider() = default;

  // The current pointer image (the default arrow when there is none). While the image data is unchanged
  // the value made last time comes back; nothing only when no PNG could ever be made.
  virtual std::optional<CursorImage> current() = 0;
};

}  // namespace velorine::control
