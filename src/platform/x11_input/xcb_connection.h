#pragma once

// A connection to the X server for the input and display-power adapters. Private to this directory: its
// users keep it behind their own interfaces so that no XCB header reaches the rest of the program.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace velorine::platform::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// A reply or event as XCB hands it out: one malloc'd block.
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

class XcbConnection {
 public:
  // Connects to `display` (empty: $DISPLAY). Nothing, with the reason in `whyNot`, when that fails.
  static std::unique_ptr<XcbConnection> open(const std::string& display, std::string& whyNot);
  ~XcbConnection() { xcb_disconnect(connection_); }

  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  bool hasError() const { return xcb_connection_has_error(connection_) != 0; }
  // Sends what is queued; false when the connection has broken.
  bool flush() const { return xcb_flush(connection_) > 0 && !hasError(); }

 private:
  XcbConnection(xcb_connection_t* connection, xcb_screen_t* screen) : connection_(connection), screen_(screen) {}
  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
};

}  // namespace velorine::platform::x11
