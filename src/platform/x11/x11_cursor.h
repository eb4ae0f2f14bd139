#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/expected.h"
#include "control/cursor_provider.h"
#include "platform/x11/xcb_connection.h"

namespace velorine::platform::x11 {

// The pointer of an X11 desktop: its image from XFixes as PNG, converted again only when the server's
// cursor serial changes (a new cursor), and its place on the root window. A point is a pixel. The place is
// asked of the server only after the pointer moved (XInput 2 raw motion, which every device and XTest
// report, whoever's window the pointer is over), and once a second besides for moves no device made (a
// client warping it); otherwise the last place is answered without a round trip.
class X11Cursor final : public control::CursorProvider {
 public:
  // Connects to `display`, or to $DISPLAY when it is empty. Fails without XFixes 2.
  static base::Expected<std::unique_ptr<X11Cursor>, X11Error> open(const std::string& display = {});

  std::optional<control::CursorImage> current() override;
  std::optional<control::Point> location() override;

  // How many cursor pictures were turned into PNG so far.
  std::uint64_t conversions() const { return conversions_; }

 private:
  explicit X11Cursor(std::unique_ptr<XcbConnection> x, std::optional<std::uint8_t> xinput)
      : x_(std::move(x)), xinput_(xinput) {}
  // Takes the events that came; whether the pointer moved.
  bool pointerMoved();

  std::unique_ptr<XcbConnection> x_;
  const std::optional<std::uint8_t> xinput_;  // XInput's major opcode when raw motion is followed
  std::optional<control::Point> lastLocation_;
  std::chrono::steady_clock::time_point lastQuery_{};
  std::optional<std::uint32_t> lastSerial_;
  std::optional<control::CursorImage> lastImage_;
  std::uint64_t conversions_ = 0;
};

// PNG of a picture of 32-bit premultiplied ARGB pixels (XFixes' cursor format), `width` * `height` of them;
// nothing when libpng fails.
std::optional<base::Bytes> encodeArgbPng(const std::uint32_t* pixels, int width, int height);

}  // namespace velorine::platform::x11
