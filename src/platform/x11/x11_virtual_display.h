#pragma once

#include <memory>
#include <string>

#include "platform/x11/xcb_connection.h"
#include "workspace/virtual_display.h"

namespace velorine::platform::x11 {

// The name of the RandR monitor that shows the workspace display, which is also the name the phone lists it
// by; the display's id is its atom.
inline constexpr std::string_view kWorkspaceMonitorName = "Velorine";
// What the monitor was called before: one left behind under that name is removed at launch too.
inline constexpr std::string_view kOldWorkspaceMonitorName = "VELORINE-WORKSPACE";

// The workspace's virtual display on X11: a RandR 1.5 monitor beside the desktop, over a root framebuffer
// grown to hold it. X never moves windows back from an area that disappears, so before the monitor goes
// every window whose centre lies on it is moved onto the primary monitor; then the monitor is deleted and
// the framebuffer shrunk to the active CRTCs. Every step that fails is rolled back. Main thread only.
class X11VirtualDisplays final : public workspace::VirtualDisplays {
 public:
  explicit X11VirtualDisplays(std::shared_ptr<XcbConnection> x);

  // RandR 1.5, and room for a display of the smallest size beside the active CRTCs within the largest
  // framebuffer. The room a workspace monitor of ours takes counts as free: one being up does not make the
  // desktop unable to show one.
  bool supported() override;
  std::unique_ptr<workspace::WorkspaceScreen> create(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t frameRate) override;

 private:
  std::shared_ptr<XcbConnection> x_;
};

// A run that died leaves its monitor and the wider framebuffer behind: this takes them away (windows moved
// back first), under the monitor's name now or its old one. True when there was one.
bool removeLeftoverWorkspace(const std::shared_ptr<XcbConnection>& x);

}  // namespace velorine::platform::x11
