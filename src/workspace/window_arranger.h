#pragma once

#include <optional>
#include <string>
#include <variant>

#include "control/geometry.h"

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

// Fits the frontmost application's window to the phone and puts it back afterwards. Main thread only.
class WindowArranger {
 public:
  virtual ~WindowArranger() = default;

  // Scales width × height (points) down to fit the visible part of `bounds`, centres the front window there
  // and remembers the frame it had before.
  virtual WindowFitResult fit(double width, double height, const control::Rect& bounds) = 0;
  // The current frame of the window fitted last; nothing when there is none or it cannot be read (closed).
  virtual std::optional<control::Rect> fittedWindowFrame() = 0;
  // Gives the fitted window its earlier frame back and forgets it; nothing without a fitted window.
  virtual void restoreFittedWindow() = 0;
};

}  // namespace velorine::workspace
