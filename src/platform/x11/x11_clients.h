#pragma once

// For the X11 adapters' sources only (XCB types): what the X server itself says of its clients and windows,
// shared by the adapters that tell windows apart by process, read their titles and tell an application's own
// windows from the desktop's furniture.

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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

// What a window's _NET_WM_WINDOW_TYPE says of it: the first type understood (later ones are fallbacks for
// window managers that do not know it); none when it names none understood.
enum class WindowType { none, normal, dialog, dock, desktop, other };

// The atoms that tell a window's type and whether it asks to stay out of task lists.
struct WindowTypeAtoms {
  xcb_atom_t windowType = XCB_ATOM_NONE;   // _NET_WM_WINDOW_TYPE, the property
  xcb_atom_t state = XCB_ATOM_NONE;        // _NET_WM_STATE, the property
  xcb_atom_t skipTaskbar = XCB_ATOM_NONE;  // _NET_WM_STATE_SKIP_TASKBAR
  // The _NET_WM_WINDOW_TYPE_* values, each with what it says.
  std::array<std::pair<xcb_atom_t, WindowType>, 14> types{};

  // The window type of a reply to _NET_WM_WINDOW_TYPE asked with type ATOM (none when it is unset).
  WindowType typeOf(const xcb_get_property_reply_t* windowTypes) const;
  // Whether a reply to _NET_WM_STATE asked with type ATOM holds _NET_WM_STATE_SKIP_TASKBAR.
  bool skipsTaskbar(const xcb_get_property_reply_t* states) const;
};

// Interns the atoms in one round trip; nothing when the server did not answer.
std::optional<WindowTypeAtoms> internWindowTypeAtoms(xcb_connection_t* c);

// A window of an application itself, as task lists tell it, against the desktop's furniture that a client
// also maps (docks and panels, the desktop, menus, tooltips, splash screens and the like): its type is normal
// or dialog, or none is understood (a window naming no type is normal, or a dialog when transient), and it
// does not ask to stay out of task lists.
inline bool isApplicationWindow(WindowType type, bool skipTaskbar) {
  return (type == WindowType::normal || type == WindowType::dialog || type == WindowType::none) && !skipTaskbar;
}

}  // namespace velorine::platform::x11
