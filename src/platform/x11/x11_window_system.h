#pragma once

#include <memory>
#include <string>

#include "base/expected.h"
#include "platform/x11/x11_error.h"
#include "workspace/window_system.h"

namespace velorine::platform {

// Other applications' windows on an X11 desktop, read and placed through the window manager as EWMH and
// ICCCM describe it; the X server's own word where a window's word could lie or be missing.
//
// - The window list is _NET_CLIENT_LIST_STACKING (bottom to top), so "front-most last" everywhere, and
//   `applications()` follows _NET_CLIENT_LIST (mapping order). Without a window manager (no live
//   _NET_SUPPORTING_WM_CHECK) it is the root's mapped, not override-redirect children.
// - Kinds: the first _NET_WM_WINDOW_TYPE understood (normal: standard, dialog: dialog, any other: other);
//   without one, a window transient for another (WM_TRANSIENT_FOR) is a dialog, any other standard.
//   Minimized = _NET_WM_STATE_HIDDEN or ICCCM WM_STATE Iconic; full screen = _NET_WM_STATE_FULLSCREEN.
// - A window's process is the one the X server names for the client that made it (X-Resource), never its
//   _NET_WM_PID; a window of another machine's client has none.
// - Frames are the client window's place on the root plus its border and _NET_FRAME_EXTENTS. Moves and
//   resizes are _NET_MOVERESIZE_WINDOW requests of a pager (north-west gravity: the outer frame's corner
//   lands where asked; sizes asked are outer sizes, the extents taken off for the client), or plain
//   ConfigureWindow requests without a window manager. The window manager answers asynchronously: read
//   frames back until they settle.
// - Moving and resizing are refused where the window manager's _NET_WM_ALLOWED_ACTIONS leave them out, and
//   resizing where WM_NORMAL_HINTS fix the size (minimum equal to maximum).
// - Display areas are the RandR monitors (ids = their name atoms, as the display list gives them) minus the
//   struts (_NET_WM_STRUT_PARTIAL, else _NET_WM_STRUT) of the managed windows, each strut taken off the
//   monitors it reaches from the root window's edge. When RandR lists no monitor, the one display is the
//   whole screen, id 0, whose area is _NET_WORKAREA: the visible area of its bounds is that same area.
//
// Threads: one connection of its own on which no events are selected; every call may run on any thread at
// the same time as others (XCB serialises the requests; the one cache, of the desktop entries, is guarded).
// A window that is gone answers nothing, false or `WindowGone`, and its errors never reach later requests.
class X11WindowSystem final : public workspace::WindowSystem {
 public:
  // Connects to `display` (":1"), or to $DISPLAY when it is empty. Fails without an X server, or with one
  // lacking the X-Resource extension (without it no window can be told by process): the program then goes
  // without window placement.
  static base::Expected<std::unique_ptr<X11WindowSystem>, x11::X11Error> open(const std::string& display = {});
  ~X11WindowSystem() override;
  X11WindowSystem(const X11WindowSystem&) = delete;
  X11WindowSystem& operator=(const X11WindowSystem&) = delete;

  bool trusted() override;

  std::vector<workspace::Application> applications() override;
  std::optional<workspace::Application> application(std::int32_t pid) override;
  std::optional<workspace::Application> frontmostApplication() override;

  std::optional<std::vector<workspace::DesktopWindow>> desktopWindows() override;
  // Stacking order, front-most last.
  std::optional<std::vector<workspace::WindowID>> applicationWindows(std::int32_t pid) override;
  // The active window when the application owns it; none otherwise (X11 keeps no focus per application).
  std::optional<workspace::WindowID> focusedWindow(std::int32_t pid) override;
  std::optional<workspace::WindowID> mainWindow(std::int32_t pid) override;
  std::optional<workspace::WindowAttributes> attributes(workspace::WindowID window) override;
  workspace::WindowState state(workspace::WindowID window) override;
  std::optional<control::Rect> frame(workspace::WindowID window) override;
  std::optional<bool> fullScreen(workspace::WindowID window) override;
  std::optional<bool> canMove(workspace::WindowID window) override;
  std::optional<bool> canResize(workspace::WindowID window) override;
  bool setPosition(workspace::WindowID window, control::Point origin) override;
  bool setSize(workspace::WindowID window, control::Size size) override;
  // Needs a window manager: false without one.
  bool setFullScreen(workspace::WindowID window, bool fullScreen) override;
  // A _NET_ACTIVE_WINDOW request of a pager (which also un-minimizes and switches to its desktop); without
  // a window manager, raised and given the input focus directly.
  bool raise(workspace::WindowID window) override;

  std::map<std::uint32_t, control::Rect> displayAreas() override;
  std::optional<std::uint32_t> mainDisplay() override;
  control::Rect visibleArea(const control::Rect& bounds) override;

 private:
  struct State;
  explicit X11WindowSystem(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velorine::platform
