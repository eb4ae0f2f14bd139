#pragma once

#include <memory>
#include <string>

#include "base/expected.h"
#include "control/quick_control.h"
#include "platform/x11/x11_error.h"

namespace velorine::platform {

// The running applications of an X11 desktop as its window manager lists them (EWMH): the managed windows
// of _NET_CLIENT_LIST grouped by the process that made them, which the X server itself names through the
// X-Resource extension (a window's own _NET_WM_PID is whatever its client chose to write). Only an
// application's own windows count, as task lists and the window placement tell them: normal windows and
// dialogs (_NET_WM_WINDOW_TYPE, none meaning normal) not marked _NET_WM_STATE_SKIP_TASKBAR. Panels and docks,
// the desktop, menus, tooltips and splash screens are left out, and a process with no other window is not
// listed. Each process is matched to its desktop entry (desktop_entries::Index); titles come from
// _NET_WM_NAME, else WM_NAME. Bringing forward is a _NET_ACTIVE_WINDOW request to the window manager for the
// application's topmost window of its own, which also un-minimizes.
//
// One connection of its own, on which no events are selected, so that the listing's work queue and the main
// thread may both use it. The listing calls read the window manager's lists; the main-thread calls make a
// few requests each.
class X11DesktopApplications final : public control::DesktopApplications {
 public:
  // The reason when there is no X server or it lacks the X-Resource extension.
  static base::Expected<std::unique_ptr<X11DesktopApplications>, x11::X11Error> open(const std::string& display);
  ~X11DesktopApplications() override;

  std::vector<control::RunningApplication> runningApplications() override;
  std::vector<control::WindowHandle> windows(const control::RunningApplication& app) override;
  std::optional<std::string> title(control::WindowHandle window) override;
  bool isTerminated(const control::RunningApplication& app) override;
  bool bringToFront(const control::RunningApplication& app) override;
  bool raise(control::WindowHandle window) override;
  std::optional<std::int32_t> frontmostProcess() override;
  LaunchResult launch(const std::string& bundleID) override;

 private:
  struct State;
  explicit X11DesktopApplications(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velorine::platform
