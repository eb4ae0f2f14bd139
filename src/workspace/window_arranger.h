#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/app_selection.h"
#include "control/geometry.h"
#include "protocol/quick_status.h"
#include "workspace/window_system.h"

namespace velorine::workspace {

// What fitting the front window to the phone came to: the window's new frame (global display points) and
// its application's name, or the text for the phone saying why it could not be done.
struct WindowFitResult {
  struct Fitted {
    control::Rect frame;
    std::string app;
    friend bool operator==(const Fitted&, const Fitted&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Fitted, Failed> value;
  friend bool operator==(const WindowFitResult&, const WindowFitResult&) = default;
};

// Places other applications' windows for the phone: fits the front window to the phone's screen and puts it
// back, and moves windows onto the workspace display and home again.
//
// Threads: every call is made on the main thread, and every completion runs there. The window work runs on
// the arranger's own serial queue, in the order it was asked, so every call returns at once: a fit asked
// after a restore finds the window back where it was.
class WindowArranger {
 public:
  virtual ~WindowArranger() = default;

  // Scales width × height (points) down to fit the visible part of `bounds`, centres the front window there
  // and remembers the frame it had before. `done` gets the outcome with the frame the window manager gave
  // the window (looked at for up to a second, until it is where it was asked to be).
  virtual void fit(double width, double height, const control::Rect& bounds,
                   std::function<void(WindowFitResult)> done) = 0;
  // The current frame of the window fitted last; nothing when there is none or it cannot be read (closed).
  virtual void fittedWindowFrame(std::function<void(std::optional<control::Rect>)> done) = 0;
  // Gives the fitted window its earlier frame back and forgets it; nothing without a fitted window. The work
  // that follows on the arranger's queue waits (up to a second) for the window manager to have put it back.
  virtual void restoreFittedWindow() = 0;

  // ---- windows on the workspace display ----
  // The number of windows moved onto the workspace display and not back yet; readable from any thread.
  virtual int count() const = 0;
  // The desktop's on-screen windows, read on the arranger's queue; `done` gets nothing when the list could not
  // be read.
  virtual void listDesktopWindows(std::function<void(std::optional<std::vector<DesktopWindow>>)> done) = 0;
  // Moves the listed standard windows onto display `displayID`, each keeping its relative position, asking
  // `stillAllowed` before each one; `done` gets `count()` at the end.
  virtual void moveDesktopWindows(std::vector<DesktopWindow> windows, std::uint32_t displayID,
                                  std::function<bool()> stillAllowed, std::function<void(int)> done) = 0;
  // Sends every moved window back where it came from, leaving out display `excluding`; stops every move in
  // progress. `completion` runs once that work is done.
  virtual void restoreMovedWindows(std::optional<std::uint32_t> excluding, std::function<void()> completion) = 0;
  // Brings the selected application's window onto display `displayID`, waiting up to 15 s for it to be
  // ready; `done` gets the status for the phone, if any.
  virtual void moveSelectedWindow(const control::WorkspaceAppSelection& selection, std::uint32_t displayID,
                                  std::function<bool()> stillAllowed,
                                  std::function<void(std::optional<protocol::QuickStatusCode>)> done) = 0;
  // Blocks until the window work queued so far has run; for the application's termination.
  virtual void finishQueuedWork() = 0;
};

}  // namespace velorine::workspace
