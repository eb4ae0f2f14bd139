#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "base/uuid.h"
#include "protocol/quick_command.h"
#include "workspace/workspace_size.h"

namespace velorine::workspace {

// How the workspace display is sized: one of the presets at an optional aspect ratio (width / height), or
// fitted to the phone's screen.
struct PresetLayout {
  protocol::WorkspacePreset preset = protocol::WorkspacePreset::balanced;
  std::optional<double> aspect;
  friend bool operator==(const PresetLayout&, const PresetLayout&) = default;
};
using WorkspaceLayout = std::variant<PresetLayout, protocol::DeviceWorkspaceGeometry>;

// The layout's point size; none when the request cannot be honoured.
std::optional<WorkspaceSize> layoutSize(const WorkspaceLayout& layout);
// The rate the workspace display runs at: 60 for a preset, the phone's rate stepped down to 120 or 60 (or
// kept below 60) for a phone-fitted layout.
int layoutFrameRate(const WorkspaceLayout& layout);

// The one virtual display of a workspace. Dropping the last reference removes the display. Main thread only.
class WorkspaceScreen {
 public:
  virtual ~WorkspaceScreen() = default;
  // The display's id, as the display list names it; 0 once the display is gone.
  virtual std::uint32_t displayID() const = 0;
  // Puts the display back at width x height points when the system shows it otherwise; reports nothing,
  // the caller looks at the display list to learn the outcome.
  virtual void selectHiDPI(std::uint32_t width, std::uint32_t height) = 0;
  // Applies a new size and frame rate; false leaves the display as it was.
  virtual bool resize(std::uint32_t width, std::uint32_t height, std::uint32_t frameRate) = 0;
};

// The host's record of the one workspace display that may exist at a time: the display, its size and
// layout, the display shared before it, and the identifiers that let late work see that the workspace
// changed under it (`revision` at every activation and end, `deviceSession` across a run of phone-fitted
// activations). Main thread only.
//
// Invariants after every call: `screen` and `layout` are both set or both unset; `size` is 0 x 0 exactly
// without a workspace; `deviceSession` is set only with a phone-fitted layout.
class SessionWorkspace {
 public:
  // Makes a new workspace display of width x height points at the frame rate, or none.
  using Create = std::function<std::unique_ptr<WorkspaceScreen>(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t frameRate)>;

  explicit SessionWorkspace(Create create);

  // Creates the display at the layout's size and rate, or resizes the existing one (only when the size or
  // the rate differ), and renews `revision`. `previousDisplay` is kept only when the display is created.
  // False when the layout has no size or the display could not be made or resized; nothing changes then.
  bool activate(const WorkspaceLayout& layout, std::optional<std::uint32_t> previousDisplay);
  // Ends the workspace, if any, and renews `revision` in every case. Its display is handed to the caller,
  // which removes it by dropping it: a display whose windows are still on their way home has to stay until
  // they are (none without a workspace).
  std::unique_ptr<WorkspaceScreen> deactivate();

  WorkspaceScreen* screen() const { return screen_.get(); }
  const WorkspaceSize& size() const { return size_; }
  std::optional<std::uint32_t> previousDisplay() const { return previousDisplay_; }
  const std::optional<WorkspaceLayout>& layout() const { return layout_; }
  const base::Uuid& revision() const { return revision_; }
  const std::optional<base::Uuid>& deviceSession() const { return deviceSession_; }

 private:
  const Create create_;
  std::unique_ptr<WorkspaceScreen> screen_;
  WorkspaceSize size_;
  std::optional<std::uint32_t> previousDisplay_;
  std::optional<WorkspaceLayout> layout_;
  base::Uuid revision_ = base::Uuid::random();
  std::optional<base::Uuid> deviceSession_;
};

}  // namespace velorine::workspace
