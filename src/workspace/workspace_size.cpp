/*
 * Turns a preset with an optional aspect ratio, or a phone's reported screen, into the point size
 * of a workspace display, and a phone's refresh rate into a frame rate. Both size functions reject
 * unusable input before they divide by it, and computed sides are rounded to even integers last.
 * Nothing is kept between calls, so they may come in any order.
 */
#include "workspace/workspace_size.h"

#include <algorithm>
#include <cmath>

namespace velorine::workspace {
namespace {

constexpr int kPresetBaseSide = 960;
constexpr int kPresetStep = 160;
// The two ratios are reciprocals, so portrait and landscape are bounded alike. The smallest preset
// at 1:3 gives 960 / 3 = 320, exactly kMinWorkspaceSide; a wider range would fall below that
// limit.
constexpr double kMinAspect = 1.0 / 3.0;
constexpr double kMaxAspect = 3.0;

constexpr double kMinShortSide = 560;
constexpr double kEnlargedLongSideLimit = 2048;
constexpr double kMaxPointSide = 8192;
constexpr std::int64_t kMaxPixelSide = 16384;
constexpr double kMaxNativeScale = 8;
constexpr std::int64_t kMaxRefreshRate = 240;

// Nearest even integer, halves of the half-size rounded away from zero.
int evenRound(double value) { return 2 * static_cast<int>(std::round(value / 2)); }

bool within(double value, double low, double high) { return value >= low && value <= high; }  // NaN fails

bool validInset(double inset) { return std::isfinite(inset) && inset >= 0; }

double scaleFactor(protocol::DeviceWorkspaceScale scale) {
  switch (scale) {
    case protocol::DeviceWorkspaceScale::larger:
      return 1;
    case protocol::DeviceWorkspaceScale::standard:
      return 1.25;
    case protocol::DeviceWorkspaceScale::moreSpace:
      return 1.6;
  }
  return 1.25;
}

// The strict inset sums leave both sides above zero once the safe area is taken off, so
// workspaceSize can divide by the short side.
bool usable(const protocol::DeviceWorkspaceGeometry& g) {
  return within(g.width, 1, kMaxPointSide) && within(g.height, 1, kMaxPointSide) && g.pixelWidth >= 1 &&
         g.pixelWidth <= kMaxPixelSide && g.pixelHeight >= 1 && g.pixelHeight <= kMaxPixelSide &&
         within(g.nativeScale, 1, kMaxNativeScale) && g.refreshRate >= 1 && g.refreshRate <= kMaxRefreshRate &&
         validInset(g.insetTop) && validInset(g.insetLeading) && validInset(g.insetBottom) &&
         validInset(g.insetTrailing) && g.insetTop + g.insetBottom < g.height &&
         // Checked even without the safe area: insets that swallow the screen mean the geometry is wrong.
         g.insetLeading + g.insetTrailing < g.width;
}

}  // namespace

std::optional<WorkspaceSize> workspaceSize(protocol::WorkspacePreset preset, std::optional<double> aspect) {
  const int longSide = kPresetBaseSide + kPresetStep * static_cast<int>(preset);
  if (!aspect) return WorkspaceSize{longSide, longSide * 5 / 8};
  if (!std::isfinite(*aspect) || *aspect <= 0) return std::nullopt;
  const double ratio = std::clamp(*aspect, kMinAspect, kMaxAspect);
  // Whichever way the ratio leans, the factor is at most 1: a ratio of 0.5 at a long side of 1280
  // gives 640, returned as 640 x 1280.
  const int shortSide = evenRound(longSide * std::min(ratio, 1 / ratio));
  if (ratio >= 1) return WorkspaceSize{longSide, shortSide};
  return WorkspaceSize{shortSide, longSide};
}

std::optional<WorkspaceSize> workspaceSize(const protocol::DeviceWorkspaceGeometry& geometry) {
  if (!usable(geometry)) return std::nullopt;
  double width = geometry.width;
  double height = geometry.height;
  if (geometry.useSafeArea) {
    width -= geometry.insetLeading + geometry.insetTrailing;
    height -= geometry.insetTop + geometry.insetBottom;
  }
  const double longSide = width > height ? width : height;  // a square counts its height as the long side
  const double shortSide = width > height ? height : width;
  const double k = std::max(kMinShortSide / shortSide, 1.0);
  const double enlargedLong = longSide * k;
  if (enlargedLong > kMaxWorkspaceSide) return std::nullopt;
  // A 390 x 844 screen at the standard scale: k is 560 / 390 = 1.436 and the cap 2048 / 844 =
  // 2.427, so the factor is 1.25 * k = 1.795 and the size 700 x 1514. Neither term is below k,
  // which keeps the short side at 560 or more. For 400 x 1600 the enlarged long side is already
  // 2240, so each scale choice gives 560 x 2240.
  const double factor =
      std::min(std::max(enlargedLong, kEnlargedLongSideLimit) / longSide, scaleFactor(geometry.scale) * k);
  return WorkspaceSize{evenRound(width * factor), evenRound(height * factor)};
}

int workspaceFrameRate(int refreshRate) {
  if (refreshRate >= 120) return 120;
  if (refreshRate >= 60) return 60;
  return refreshRate;
}

}  // namespace velorine::workspace
