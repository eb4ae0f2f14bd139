#pragma once

#include <functional>
#include <optional>
#include <string>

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

// The server's source of the pointer's image and place.
class CursorProvider {
 public:
  virtual ~CursorProvider() = default;

  // The current pointer image, on the main thread. While the image is unchanged the value made last time
  // comes back; nothing only while no PNG could ever be made.
  virtual std::optional<CursorImage> current() = 0;

  // Where the pointer is, in global display points, on the server's queue; nothing when it cannot be read.
  virtual std::optional<Point> location() = 0;

  // What `follow`'s callback announces.
  enum class Change { moved, image };

  // Lets the caller rest while the pointer rests: from now until `stopFollowing`, `changed(Change::moved)`
  // comes after the pointer may have moved and `changed(Change::image)` after its image may have changed.
  // One call may stand for many changes, and one may come when nothing changed; none is left out, though
  // a move may be announced up to a second late when no device made it (a program placing the pointer).
  // Calls come on a thread of the provider's, at most about 60 times a second for each kind, and may still
  // come shortly after `stopFollowing` returns. False when this provider cannot announce; the caller asks
  // on a timer instead. Server queue, as `location`.
  virtual bool follow(std::function<void(Change)> changed) = 0;
  virtual void stopFollowing() = 0;
};

// The application whose Dock icon lies under `point`. Linux desktops have no Dock to hit: always nothing.
inline std::optional<std::string> dockApplication(Point /*point*/) { return std::nullopt; }

}  // namespace velorine::control
