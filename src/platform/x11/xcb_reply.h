#pragma once

// For the X11 adapters' sources only: XCB's headers stay out of the headers the rest of the program includes.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace velorine::platform::x11 {

struct XcbFree {
  void operator()(void* memory) const { std::free(memory); }
};

// A reply or an error from XCB, freed with the object.
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// Waits for the reply of `cookie` (as made by an xcb_*_reply function); empty on an X error or a broken
// connection, whose error is freed.
template <class Cookie, class ReplyFn>
auto waitReply(xcb_connection_t* connection, ReplyFn replyFn, Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  auto reply = replyFn(connection, cookie, &error);
  std::free(error);
  return XcbReply<std::remove_pointer_t<decltype(reply)>>(reply);
}

// True when the checked request of `cookie` succeeded.
inline bool succeeded(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
  XcbReply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
  return !error;
}

}  // namespace velorine::platform::x11
