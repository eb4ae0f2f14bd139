#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.h"
#include "platform/x11/x11_error.h"

struct xcb_connection_t;
struct xcb_screen_t;

namespace velorine::platform::x11 {

// A point on the root window, in pixels.
struct RootPoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const RootPoint&, const RootPoint&) = default;
};

// One connection to the X server and its default screen, closed with the object. XCB serialises requests
// itself, so a connection may serve several threads for requests and replies; events, though, go to whoever
// reads them, so a component that selects events (the display capture) keeps a connection of its own. Other
// X11 code (the cursor, the input poster) opens one with `open` and wraps its calls in `XcbReply`
// (xcb_reply.h) for the replies' memory.
class XcbConnection {
 public:
  // Connects to `display` (":1"), or to $DISPLAY when it is empty; the error (a `connection` one) says why
  // not.
  static base::Expected<std::unique_ptr<XcbConnection>, X11Error> open(const std::string& display = {});
  ~XcbConnection();
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  const xcb_screen_t& screen() const { return *screen_; }
  std::uint32_t root() const;
  // False once the server has gone away or the connection broke; nothing on it works after that.
  bool alive() const;
  // Sends what is queued; false when the connection has broken.
  bool flush() const;

  // Where the pointer is on the root window; nothing when it is on another screen or the server is gone.
  std::optional<RootPoint> pointer() const;

 private:
  XcbConnection(xcb_connection_t* connection, const xcb_screen_t* screen)
      : connection_(connection), screen_(screen) {}
  xcb_connection_t* connection_;
  const xcb_screen_t* screen_;
};

}  // namespace velorine::platform::x11
