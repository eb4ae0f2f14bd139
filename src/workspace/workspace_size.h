#pragma once

#include <optional>

#include "protocol/quick_command.h"

namespace velorine::workspace {

// A workspace display's size in points; its pixels are twice as many on each side. Both sides are even.
struct WorkspaceSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WorkspaceSize&, const WorkspaceSize&) = default;
};

// Every size the functions below answer lies within these limits, which the virtual display also enforces.
inline constexpr int kMinWorkspaceSide = 320;
inline constexpr int kMaxWorkspaceSide = 2560;

// The size of a preset: its long side (960, 1120, 1280 or 1440 points) at 16:10 landscape without an aspect
// ratio, otherwise at the ratio (width / height) kept within 1:3 ... 3:1. A ratio that is not a positive
// finite number gives no size.
std::optional<WorkspaceSize> workspaceSize(protocol::WorkspacePreset preset, std::optional<double> aspect);

// The size fitted to a phone's screen (its safe area when asked): the short side brought to at least 560
// points, enlarged by the scale choice, the long side carried past 2048 points only when 560 on the short
// side alone does so. A geometry outside the sane ranges, or one whose long side would pass 2560 points,
// gives no size.
std::optional<WorkspaceSize> workspaceSize(const protocol::DeviceWorkspaceGeometry& geometry);

// The frame rate a workspace display runs at for a phone refreshing `refreshRate` times a second: 120 from
// 120 up, 60 from 60 to 119, the phone's own rate below that.
int workspaceFrameRate(int refreshRate);

}  // namespace velorine::workspace
