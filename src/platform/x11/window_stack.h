#pragma once

// For the display capture's sources only (XCB types).

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/x11/x11_error.h"

namespace velorine::platform::x11 {

// A rectangle on the root window, in pixels.
struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  Box intersect(const Box& other) const;
  friend bool operator==(const Box&, const Box&) = default;
};

// One child of the root window: a top-level window, or with a window manager the frame around one.
struct TopLevel {
  xcb_window_t id = 0;
  Box outer;  // border included
  int border = 0;
  std::uint8_t depth = 0;
  xcb_visualid_t visual = 0;
  bool viewable = false;
  bool inputOutput = false;
  bool ours = false;  // it, or a window inside it (a framed client), was made by this process
  std::uint32_t readAt = 0;  // the sequence number of the request whose answer `outer` holds
};

// The root's children bottom to top, and which of them are this program's own.
//
// "Ours" is decided by the X server, not by what windows claim about themselves: the X-Resource extension
// names the process of every local client, the process of this very connection is the program's, and a
// window belongs to the client whose resource base its id carries. A top-level is ours when it or a window
// inside it (up to four levels down: a window manager's frame holds the client window) was made by a client
// of our process, whatever connection made it (the interface toolkit has its own). When that cannot be
// decided (no X-Resource, or the server does not know our process, as over TCP), `refresh` fails and the
// caller must show nothing.
class WindowStack {
 public:
  WindowStack(xcb_connection_t* connection, xcb_window_t root);

  // Reads the stack again. False when our windows cannot be told apart; `error` then says why (and has an
  // empty description again after a refresh that succeeded).
  bool refresh();
  // A ConfigureNotify the X server reported on the root (`sequence`: its full sequence number): when it is
  // about one of our top-levels that the last refresh found, that window's place follows it (unless the
  // refresh read a newer one) and the box it reports is answered. Nothing for any other window.
  std::optional<Box> followOurs(const xcb_configure_notify_event_t& event, std::uint32_t sequence);
  // Forget what is known about which windows are ours (a client window moved into or out of a frame).
  void forgetOwnership() { ownership_.clear(); }
  // Leaves `window` out of every refresh from now on: a window of ours that is drawn offscreen only and never
  // shows on the screen (the composer's backdrop), so it neither hides what lies under it nor counts as
  // another program's.
  void leaveOut(xcb_window_t window) { leftOut_ = window; }
  // True only for a top-level the last refresh found and found not ours.
  bool knownNotOurs(xcb_window_t window) const {
    const auto it = ownership_.find(window);
    return it != ownership_.end() && !it->second;
  }
  // True only for a top-level the last refresh found and found ours.
  bool knownOurs(xcb_window_t window) const {
    const auto it = ownership_.find(window);
    return it != ownership_.end() && it->second;
  }

  const std::vector<TopLevel>& windows() const { return windows_; }
  const X11Error& error() const { return error_; }

 private:
  bool readClients();
  std::uint32_t baseOf(xcb_window_t window) const { return window & ~mask_; }
  void decideOwnership(const std::vector<xcb_window_t>& unknown);

  xcb_connection_t* c_;
  xcb_window_t root_;
  std::uint32_t mask_;
  std::uint32_t ourBase_;
  std::uint32_t ourPid_ = 0;
  xcb_window_t leftOut_ = XCB_NONE;
  bool clientsRead_ = false;
  std::unordered_map<std::uint32_t, std::uint32_t> clientPids_;  // resource base -> process id
  std::unordered_map<xcb_window_t, bool> ownership_;               // top-level -> ours
  std::vector<TopLevel> windows_;
  X11Error error_;
};

}  // namespace velorine::platform::x11
