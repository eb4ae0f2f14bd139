#pragma once

// For the X11 adapters' sources only (XCB types): what the X server itself says of its clients and windows,
// shared by the adapters that tell windows apart by process and read their titles.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/x11/x11_error.h"

namespace velorine::platform::x11 {

// The base of the resource ids of the client that made `id` (a window, a pixmap, ...).
inline std::uint32_t resourceBase(xcb_connection_t* c, std::uint32_t id) {
  return id & ~xcb_get_setup(c)->resource_id_mask;
}

// Why windows cannot be told by process on this server (it lacks the X-Resource extension); nothing when
// they can.
std::optional<X11Error> clientProcessesUnavailable(xcb_connection_t* c);

// The process of every local client of the server, by the base of its resource ids, in one request through
// the X-Resource extension (the server knows its local clients' processes; what a window writes in
// _NET_WM_PID is whatever its client chose). Nothing when the server did not answer; clients of other
// machines are absent.
std::optional<std::unordered_map<std::uint32_t, std::int32_t>> clientProcesses(xcb_connection_t* c);

// The process of the client that made `window`; nothing when the window is gone, its client is not local or
// the server did not answer.
std::optional<std::int32_t> processOf(xcb_connection_t* c, xcb_window_t window);

// Latin-1 text (the encoding of STRING properties such as WM_NAME) as UTF-8.
std::string latin1ToUtf8(std::string_view text);

// A window's title from the replies to its _NET_WM_NAME and WM_NAME (both asked with type ANY): the first,
// else the second (converted from Latin-1 when it is a STRING); empty when neither has one.
std::string windowTitle(const xcb_get_property_reply_t* netWmName, const xcb_get_property_reply_t* wmName);

// WM_CLASS as its two parts, instance then class.
struct WindowClass {
  std::string instance;
  std::string className;
};
WindowClass windowClass(const xcb_get_property_reply_t* wmClass);

}  // namespace velorine::platform::x11
