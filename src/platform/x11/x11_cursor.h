#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/expected.h"
#include "control/cursor_provider.h"
#include "platform/x11/xcb_connection.h"

namespace velorine::platform::x11 {

// The pointer of an X11 desktop: its image from XFixes as PNG, converted again only when the server's
// cursor serial changes (a new cursor), and its place on the root window. A point is a pixel.
//
// While followed, a thread of its own listens on a second connection for XInput 2 raw motion on the root
// (every device and XTest report it, whoever's window the pointer is over) and XFixes' cursor changes, and
// announces them, a burst of motion at most once per 1/60 s; moves no device made (a client warping the
// pointer) it finds by asking once a second. `location` asks the server only after an announced move, so a
// resting pointer costs no round trip. Without XInput 2 it cannot follow and the place is asked every time.
class X11Cursor final : public control::CursorProvider {
 public:
  // Connects to `display`, or to $DISPLAY when it is empty. Fails without XFixes 2.
  static base::Expected<std::unique_ptr<X11Cursor>, X11Error> open(const std::string& display = {});
  ~X11Cursor() override;
  X11Cursor(const X11Cursor&) = delete;
  X11Cursor& operator=(const X11Cursor&) = delete;

  std::optional<control::CursorImage> current() override;
  std::optional<control::Point> location() override;
  bool follow(std::function<void(Change)> changed) override;
  void stopFollowing() override;

  // How many cursor pictures were turned into PNG so far.
  std::uint64_t conversions() const { return conversions_; }

 private:
  class Watcher;
  X11Cursor(std::unique_ptr<XcbConnection> x, std::unique_ptr<Watcher> watcher);
  static std::unique_ptr<Watcher> openWatcher(const std::string& display);

  std::unique_ptr<XcbConnection> x_;
  std::unique_ptr<Watcher> watcher_;  // nothing without XInput 2
  std::optional<control::Point> lastLocation_;
  std::optional<std::uint32_t> lastSerial_;
  std::optional<control::CursorImage> lastImage_;
  std::uint64_t conversions_ = 0;
};

// PNG of a picture of 32-bit premultiplied ARGB pixels (XFixes' cursor format), `width` * `height` of them;
// nothing when libpng fails.
std::optional<base::Bytes> encodeArgbPng(const std::uint32_t* pixels, int width, int height);

}  // namespace velorine::platform::x11
