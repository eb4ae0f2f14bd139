#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/geometry.h"

namespace velorine::workspace {

// A top-level window of another application, by the window system's id of its client window (not the
// window manager's frame around it). Ids of windows that are gone are never reused while we could notice.
using WindowID = std::uint32_t;

// How the arranger tells windows apart: an application's ordinary window, a dialog, or anything else
// (panels, docks, menus, splash screens, the desktop).
enum class WindowKind { standard, dialog, other };

// One on-screen window of the desktop as the window list gives it, front-most last: mapped, not minimized,
// on the current desktop, in the normal layer (no docks, panels or desktop windows).
struct DesktopWindow {
  std::optional<std::int32_t> pid;  // the owning process, when the window system can name it
  WindowID id = 0;
  control::Rect frame;              // outer frame, decorations included, global display points
  std::optional<std::string> title;
  friend bool operator==(const DesktopWindow&, const DesktopWindow&) = default;
};

// The attributes a scan reads of one window, in one go.
struct WindowAttributes {
  control::Rect frame;  // outer frame, decorations included
  WindowKind kind = WindowKind::other;
  bool minimized = false;
  bool fullScreen = false;
  std::string title;  // empty without one
  friend bool operator==(const WindowAttributes&, const WindowAttributes&) = default;
};

// Where a window is now: its frame; unavailable (full screen, unreadable, or its client did not answer: it
// may come back); or gone (destroyed: final).
struct WindowUnavailable {
  friend bool operator==(WindowUnavailable, WindowUnavailable) = default;
};
struct WindowGone {
  friend bool operator==(WindowGone, WindowGone) = default;
};
using WindowState = std::variant<control::Rect, WindowUnavailable, WindowGone>;

// A running application as the window system shows it.
struct Application {
  std::int32_t pid = 0;
  std::optional<std::string> bundleID;  // its desktop-file id, when it has a desktop entry
  std::optional<std::string> name;      // the desktop entry's name, else a window's class; none without either
  bool regular = false;   // shows ordinary windows of its own (not only panels, docks or popups)
  bool launched = false;  // has mapped its first managed window
  bool hidden = false;    // every window of it is minimized
  bool active = false;    // owns the active window
  friend bool operator==(const Application&, const Application&) = default;
};

// Other applications' windows, read and placed through the window manager (EWMH/ICCCM on X11).
//
// Threads: every call may run on any thread and blocks for a few round trips to the window system; callers
// keep them off the server queue and out of loops on the main thread. Nothing here keeps state between
// calls. A window that has gone answers nothing, false or `WindowGone`, never an error. Frames are outer
// frames in global display points (origin at the top-left of the desktop, y growing downwards); sizes set
// are outer sizes too.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Whether windows can be controlled at all (the window system answers and synthetic input is possible).
  virtual bool trusted() = 0;

  // ---- applications ----
  // The running applications that have managed windows, in the window manager's order.
  virtual std::vector<Application> applications() = 0;
  // One of them by process; none when it has no managed window (ended, or not started yet).
  virtual std::optional<Application> application(std::int32_t pid) = 0;
  // The application owning the active window.
  virtual std::optional<Application> frontmostApplication() = 0;

  // ---- windows ----
  // The desktop's on-screen windows; none when the list cannot be read.
  virtual std::optional<std::vector<DesktopWindow>> desktopWindows() = 0;
  // The managed top-level windows of a process in the window manager's order; none when it cannot be read.
  virtual std::optional<std::vector<WindowID>> applicationWindows(std::int32_t pid) = 0;
  // The application's window with the keyboard focus (the active window when it is the application's).
  virtual std::optional<WindowID> focusedWindow(std::int32_t pid) = 0;
  // Its front-most standard or dialog window that is not minimized.
  virtual std::optional<WindowID> mainWindow(std::int32_t pid) = 0;
  virtual std::optional<WindowAttributes> attributes(WindowID window) = 0;
  virtual WindowState state(WindowID window) = 0;
  virtual std::optional<control::Rect> frame(WindowID window) = 0;
  virtual std::optional<bool> fullScreen(WindowID window) = 0;
  // Whether the window manager lets the window be moved / resized; none when that cannot be read.
  virtual std::optional<bool> canMove(WindowID window) = 0;
  virtual std::optional<bool> canResize(WindowID window) = 0;
  // Asks for a new position or size (outer frame). False when the window is gone or the request could not
  // be made; true says nothing about where the window manager actually puts it: read it back.
  virtual bool setPosition(WindowID window, control::Point origin) = 0;
  virtual bool setSize(WindowID window, control::Size size) = 0;
  virtual bool setFullScreen(WindowID window, bool fullScreen) = 0;
  // Brings the window to the front and gives it the focus.
  virtual bool raise(WindowID window) = 0;

  // ---- displays ----
  // Each display's usable area (its bounds minus the panels' reserved edges), by display id as the
  // display list names it.
  virtual std::map<std::uint32_t, control::Rect> displayAreas() = 0;
  // The primary display's id, when there is one.
  virtual std::optional<std::uint32_t> mainDisplay() = 0;
  // The usable area of the display whose bounds these are; the bounds themselves when no display has them.
  virtual control::Rect visibleArea(const control::Rect& bounds) = 0;
};

}  // namespace velorine::workspace
