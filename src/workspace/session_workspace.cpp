/*
 * Turns a requested layout into a point size and a frame rate, and keeps one display matching
 * them. Activation works out both first, then creates or resizes the display, and writes the rest
 * of the record only once that has succeeded. Deactivation clears the record and hands the display
 * over, so the next activation creates a new one.
 */
#include "workspace/session_workspace.h"

#include <utility>

#include "base/overloaded.h"

namespace velorine::workspace {
namespace {

constexpr int kPresetFrameRate = 60;

}  // namespace

std::optional<WorkspaceSize> layoutSize(const WorkspaceLayout& layout) {
  return std::visit(base::Overloaded{
                        [](const PresetLayout& preset) { return workspaceSize(preset.preset, preset.aspect); },
                        [](const protocol::DeviceWorkspaceGeometry& device) { return workspaceSize(device); },
                    },
                    layout);
}

int layoutFrameRate(const WorkspaceLayout& layout) {
  if (const auto* device = std::get_if<protocol::DeviceWorkspaceGeometry>(&layout)) {
    return workspaceFrameRate(static_cast<int>(device->refreshRate));
  }
  return kPresetFrameRate;
}

SessionWorkspace::SessionWorkspace(Create create) : create_(std::move(create)) {}

bool SessionWorkspace::activate(const WorkspaceLayout& layout, std::optional<std::uint32_t> previousDisplay) {
  const auto size = layoutSize(layout);
  if (!size) return false;
  const int frameRate = layoutFrameRate(layout);
  const auto width = static_cast<std::uint32_t>(size->width);
  const auto height = static_cast<std::uint32_t>(size->height);
  if (screen_) {
    // Compares the resulting size and rate, not the layouts, so switching between layouts that
    // come to the same values leaves the display alone.
    const bool unchanged = size_ == *size && layout_ && layoutFrameRate(*layout_) == frameRate;
    if (!unchanged && !screen_->resize(width, height, static_cast<std::uint32_t>(frameRate))) return false;
  } else {
    // An empty `create_` counts as a failed creation; calling it would throw
    // `std::bad_function_call`.
    auto screen = create_ ? create_(width, height, static_cast<std::uint32_t>(frameRate)) : nullptr;
    if (!screen) return false;
    screen_ = std::move(screen);
    previousDisplay_ = previousDisplay;
  }
  // Every failure has returned by here, so a failed activation leaves the identifiers and layout
  // untouched.
  revision_ = base::Uuid::random();
  if (std::holds_alternative<protocol::DeviceWorkspaceGeometry>(layout)) {
    // Phone-fitted, phone-fitted, preset, phone-fitted gives ids A, A, none, B.
    if (!deviceSession_) deviceSession_ = base::Uuid::random();
  } else {
    deviceSession_.reset();
  }
  layout_ = layout;
  size_ = *size;
  return true;
}

std::unique_ptr<WorkspaceScreen> SessionWorkspace::deactivate() {
  revision_ = base::Uuid::random();
  deviceSession_.reset();
  previousDisplay_.reset();
  layout_.reset();
  size_ = {};
  // The move leaves `screen_` null, which makes `activate` take its creation branch next time.
  return std::move(screen_);
}

}  // namespace velorine::workspace
