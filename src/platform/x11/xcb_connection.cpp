/*
 * Opens and holds a connection to an X server: `open` proves the connection and finds its default
 * screen before an object exists, so the other methods use both pointers without checking them.
 */
#include "platform/x11/xcb_connection.h"

#include "platform/x11/xcb_reply.h"

namespace velorine::platform::x11 {

base::Expected<std::unique_ptr<XcbConnection>, X11Error> XcbConnection::open(const std::string& display) {
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  // xcb_connect hands back an object even when it fails, and that object must still be
  // disconnected.
  if (const int error = xcb_connection_has_error(connection); error != 0) {
    xcb_disconnect(connection);
    const std::string name = display.empty() ? "$DISPLAY" : display;
    return base::Unexpected{X11Error::connection("cannot connect to the X display " + name + " (XCB error " +
                                                 std::to_string(error) + ")")};
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // XCB gives the default screen as an index, so the list is walked; an index past its end leaves
  // rem at 0.
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    return base::Unexpected{X11Error::connection("the X display has no screen " + std::to_string(screenNumber))};
  }
  // The screen points into the connection's setup data, valid only until xcb_disconnect.
  return std::unique_ptr<XcbConnection>(new XcbConnection(connection, screens.data));
}

XcbConnection::~XcbConnection() { xcb_disconnect(connection_); }

std::uint32_t XcbConnection::root() const { return screen_->root; }

bool XcbConnection::alive() const { return xcb_connection_has_error(connection_) == 0; }

bool XcbConnection::flush() const { return xcb_flush(connection_) > 0 && alive(); }

std::optional<RootPoint> XcbConnection::pointer() const {
  auto reply = waitReply(connection_, xcb_query_pointer_reply, xcb_query_pointer(connection_, screen_->root));
  if (!reply || !reply->same_screen) return std::nullopt;
  return RootPoint{reply->root_x, reply->root_y};
}

}  // namespace velorine::platform::x11
