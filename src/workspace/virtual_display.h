#pragma once

#include <cstdint>
#include <memory>

#include "workspace/session_workspace.h"

namespace velorine::workspace {

// Limits every virtual display keeps to: each side 320 to 2560 points, 1 to 120 frames a second.
inline constexpr std::uint32_t kMinFrameRate = 1;
inline constexpr std::uint32_t kMaxFrameRate = 120;

inline bool withinDisplayLimits(std::uint32_t width, std::uint32_t height, std::uint32_t frameRate) {
  return width >= kMinWorkspaceSide && width <= kMaxWorkspaceSide && height >= kMinWorkspaceSide &&
         height <= kMaxWorkspaceSide && frameRate >= kMinFrameRate && frameRate <= kMaxFrameRate;
}

// Makes the workspace's virtual displays on this desktop. Main thread only.
class VirtualDisplays {
 public:
  virtual ~VirtualDisplays() = default;
  // Whether this desktop can show one more display now; asked afresh every time.
  virtual bool supported() = 0;
  // A new display of width x height points at the frame rate, or none (outside the limits above, not
  // supported, or refused by the system). Dropping the display removes it.
  virtual std::unique_ptr<WorkspaceScreen> create(std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t frameRate) = 0;
};

}  // namespace velorine::workspace
