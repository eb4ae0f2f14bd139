/*
 * Opens the connection and finds the screen that the display string selects, handing both over as
 * one owning object. On failure the caller gets null and a reason, with the connection already
 * closed.
 */
#include "platform/x11_input/xcb_connection.h"

namespace velorine::platform::x11 {

std::unique_ptr<XcbConnection> XcbConnection::open(const std::string& display, std::string& whyNot) {
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  // xcb_connect never returns null, and even a failed connection must be disconnected.
  if (const int error = xcb_connection_has_error(connection); error != 0) {
    xcb_disconnect(connection);
    whyNot = "cannot connect to the X server " + (display.empty() ? std::string("of $DISPLAY") : display) +
             " (XCB error " + std::to_string(error) + ")";
    return nullptr;
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    whyNot = "the X server has no screen " + std::to_string(screenNumber);
    return nullptr;
  }
  // The screen points into the connection's own setup data, so it lives only as long as the
  // connection.
  return std::unique_ptr<XcbConnection>(new XcbConnection(connection, screens.data));
}

}  // namespace velorine::platform::x11
