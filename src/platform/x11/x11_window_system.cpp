/*
 * Reads and changes the windows of an X11 desktop through one xcb connection, which State owns
 * together with the interned atoms. The public methods pass through State, which sends requests in
 * batches, turns the replies into WindowInfo records and builds applications, windows and display
 * areas from them. Changes go to the window manager as client messages on the root when one is
 * running, and straight to the window otherwise. A failed read is mostly kept apart from an empty
 * result by std::optional. State never empties the event queue itself: the public methods that
 * query or change windows do so once their replies are in.
 */
#include "platform/x11/x11_window_system.h"

#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "platform/desktop/desktop_entries.h"
#include "platform/x11/x11_clients.h"
#include "platform/x11/x11_display_list.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"

namespace velorine::platform {
namespace {

using workspace::Application;
using workspace::DesktopWindow;
using workspace::WindowAttributes;
using workspace::WindowID;
using workspace::WindowKind;
using x11::XcbReply;
using x11::WindowType;

// A pager's request: the user asked for it, and window managers honour it without focus-stealing checks.
constexpr std::uint32_t kSourcePager = XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER;
// _NET_WM_DESKTOP of a window shown on every desktop.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;
// ICCCM WM_STATE values.
constexpr std::uint32_t kIconicState = 3;
// How long the desktop entries read once serve the application names.
constexpr auto kEntriesLifetime = std::chrono::seconds(30);

// A reply, and whether the request failed because its window (or drawable) no longer exists.
template <class T>
struct Answer {
  XcbReply<T> reply;
  // Set only by an error that names the window or drawable; a lost connection or another error
  // gives a null reply with this still false.
  bool gone = false;
  explicit operator bool() const { return reply != nullptr; }
  T* operator->() const { return reply.get(); }
  T* get() const { return reply.get(); }
};

// Waits for the reply that belongs to `cookie`; the reply's type is deduced from what `replyFn`
// returns. Callers send a batch of requests first and call this afterwards, so only the first call
// of the batch waits a full round trip.
template <class Cookie, class ReplyFn>
auto answer(xcb_connection_t* c, ReplyFn replyFn, Cookie cookie) {
  // libxcb hands an error over as a heap block that the caller owns, hence the free below.
  xcb_generic_error_t* error = nullptr;
  auto* reply = replyFn(c, cookie, &error);
  Answer<std::remove_pointer_t<decltype(reply)>> result{XcbReply<std::remove_pointer_t<decltype(reply)>>(reply)};
  if (error != nullptr) {
    // Property requests on a destroyed window fail with the window error, geometry requests with
    // the drawable error, so both mean the same here.
    result.gone = error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE;
    std::free(error);
  }
  return result;
}

// The 32-bit values of a property of `type` (any type for XCB_GET_PROPERTY_TYPE_ANY); empty when it is unset
// or of another kind.
std::vector<std::uint32_t> values32(const xcb_get_property_reply_t* reply, xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY) {
  // An unset property still gets a reply, with format 0 and no type, so the format test covers it
  // as well.
  if (reply == nullptr || reply->format != 32 || (type != XCB_GET_PROPERTY_TYPE_ANY && reply->type != type)) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
  // The length is in bytes: 16 bytes make four values. They are copied, so the result outlives the
  // reply.
  return {values, values + xcb_get_property_value_length(reply) / 4};
}

// The first value of the property; nullopt for a failed request, an unset property, another type
// or an empty list.
std::optional<std::uint32_t> value32(const xcb_get_property_reply_t* reply, xcb_atom_t type) {
  const auto values = values32(reply, type);
  if (values.empty()) return std::nullopt;
  return values.front();
}

bool contains(const std::vector<std::uint32_t>& values, std::uint32_t value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// One window as the calls below read it, every request of all windows sent before the first answer is
// awaited.
struct WindowInfo {
  xcb_window_t id = 0;
  // One of the window's requests failed because it no longer exists; the other fields are then not
  // to be relied on.
  bool gone = false;
  WindowType type = WindowType::none;
  // WM_TRANSIENT_FOR names another window; decides the kind of a window that declares no type.
  bool transient = false;
  // Starts as _NET_WM_STATE_HIDDEN alone; read() then adds iconic windows of the current desktop.
  bool minimized = false;
  bool iconic = false;  // ICCCM's iconic state: minimized, or (with most window managers) on another desktop
  bool fullScreen = false;
  bool skipTaskbar = false;
  bool sticky = false;
  // Empty when _NET_WM_DESKTOP is not set; onDesktop() then counts the window as shown.
  std::optional<std::uint32_t> desktop;
  std::optional<control::Rect> frame;  // with `Parts::frame`
  std::string title;                   // with `Parts::title`
  x11::WindowClass windowClass;        // with `Parts::windowClass`

  // A declared type wins over the transient hint, which is asked only when there is no type. Types
  // other than normal and dialog, such as docks, become `other`, which mainWindow() passes over.
  WindowKind kind() const {
    switch (type) {
      case WindowType::normal:
        return WindowKind::standard;
      case WindowType::dialog:
        return WindowKind::dialog;
      case WindowType::none:
        return transient ? WindowKind::dialog : WindowKind::standard;
      default:
        return WindowKind::other;
    }
  }
  // Whatever is unknown counts as visible, so without desktop information no window gets filtered
  // out. With `current` 0, a window on desktop 2 is not shown, while a sticky one or one on
  // kAllDesktops is.
  bool onDesktop(std::optional<std::uint32_t> current) const {
    return sticky || !desktop || !current || *desktop == kAllDesktops || *desktop == *current;
  }
};

// The optional reads of State::read(). Type, transient hint, states and desktop are read whatever
// is set here.
struct Parts {
  bool frame = false;
  bool title = false;
  bool windowClass = false;
};

// Widths of the window manager's decorations. The order left, right, top, bottom is that of
// _NET_FRAME_EXTENTS, and frame() fills the struct by position, so the members must stay in this
// order.
struct Edges {
  double left = 0, right = 0, top = 0, bottom = 0;
};

// The geometry requests of one window, asked together.
struct FrameCookies {
  xcb_get_geometry_cookie_t geometry;
  // Where the client's inside corner falls on the root. The x and y in the geometry are relative
  // to the parent, which under many window managers is a decoration window and not the root.
  xcb_translate_coordinates_cookie_t place;
  xcb_get_property_cookie_t extents;
};

}  // namespace

// The connection, what was looked up on it once in open(), and the reads and requests that the
// public methods are made of.
struct X11WindowSystem::State {
  // Declared first and so destroyed last: `c`, `root` and `ewmh` all depend on this connection.
  std::unique_ptr<x11::XcbConnection> x;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  // Its `connection` doubles as the flag for whether there is anything to wipe: null until the
  // atoms are asked for, and reset by open() when reading them fails.
  xcb_ewmh_connection_t ewmh{};
  // The WM_STATE atom, which is both the name and the type of that property.
  xcb_atom_t wmState = XCB_ATOM_NONE;
  x11::WindowTypeAtoms types;
  bool xtest = false;

  // Guards `entries` and `entriesRead`, and nothing else in State.
  std::mutex entriesMutex;
  // Replaced as a whole and never changed in place, so a caller still matching against an old
  // index keeps it alive through its own pointer.
  std::shared_ptr<const desktop_entries::Index> entries;
  std::chrono::steady_clock::time_point entriesRead;

  // The wipe frees what the EWMH helper allocated. It runs before the members are destroyed, while
  // the connection is still open.
  ~State() {
    if (ewmh.connection != nullptr) xcb_ewmh_connection_wipe(&ewmh);
  }

  // Errors of requests nobody waits for and events every client gets (MappingNotify) would pile up in the
  // connection's queue, since nothing here reads events: drop them after each call.
  void discardEvents() const {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
  }

  // `length` counts 32-bit units: 1024 for a title allows 4096 bytes, and anything longer is cut
  // off. The property is read from its start and not deleted.
  xcb_get_property_cookie_t property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::uint32_t length) const {
    return xcb_get_property(c, 0, window, name, type, 0, length);
  }

  // The window manager's check window when one is running and alive (a window manager that has ended may
  // leave its properties behind on the root).
  bool windowManagerRunning() const {
    auto check = answer(c, xcb_get_property_reply, property(root, ewmh._NET_SUPPORTING_WM_CHECK, XCB_ATOM_WINDOW, 1));
    const auto window = value32(check.get(), XCB_ATOM_WINDOW);
    if (!window || *window == XCB_WINDOW_NONE) return false;
    // The window named by the root must carry the same property pointing at itself. A destroyed
    // window gives no value, and an id reused by some other window normally lacks the property, so
    // neither passes for a running window manager.
    auto self = answer(c, xcb_get_property_reply, property(*window, ewmh._NET_SUPPORTING_WM_CHECK, XCB_ATOM_WINDOW, 1));
    return value32(self.get(), XCB_ATOM_WINDOW) == window;
  }

  // The managed top-level windows bottom to top (`stacking`) or in mapping order; without a window manager,
  // the root's mapped children that a window manager would manage. Nothing when the list cannot be read.
  std::optional<std::vector<xcb_window_t>> clientWindows(bool stacking) const {
    if (windowManagerRunning()) {
      const xcb_atom_t list = stacking ? ewmh._NET_CLIENT_LIST_STACKING : ewmh._NET_CLIENT_LIST;
      auto reply = answer(c, xcb_get_property_reply, property(root, list, XCB_ATOM_WINDOW, 1 << 16));
      // Checked here because values32() gives an empty vector both for a list without windows and
      // for a missing one; only the second must become nullopt.
      if (!reply || reply->format != 32 || reply->type != XCB_ATOM_WINDOW) return std::nullopt;
      return values32(reply.get());
    }
    // The server returns children bottom to top, so this order serves both values of `stacking`.
    auto tree = answer(c, xcb_query_tree_reply, xcb_query_tree(c, root));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(static_cast<std::size_t>(count));
    // All requests go out before the first reply is awaited, which keeps this at one round trip
    // however many children there are.
    for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(c, children[i]));
    std::vector<xcb_window_t> windows;
    for (int i = 0; i < count; ++i) {
      auto attributes = answer(c, xcb_get_window_attributes_reply, cookies[static_cast<std::size_t>(i)]);
      // Leaves out unmapped windows, those that bypass window management such as menus and
      // tooltips, and input-only windows, which show nothing. A child destroyed in the meantime
      // has no reply and drops out too.
      if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !attributes->override_redirect &&
          attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
        windows.push_back(children[i]);
      }
    }
    return windows;
  }

  // Both an unset property and an explicit None mean that no window is active.
  std::optional<xcb_window_t> activeWindow() const {
    auto reply = answer(c, xcb_get_property_reply, property(root, ewmh._NET_ACTIVE_WINDOW, XCB_ATOM_WINDOW, 1));
    const auto window = value32(reply.get(), XCB_ATOM_WINDOW);
    if (!window || *window == XCB_WINDOW_NONE) return std::nullopt;
    return *window;
  }

  std::optional<std::uint32_t> currentDesktop() const {
    auto reply = answer(c, xcb_get_property_reply, property(root, ewmh._NET_CURRENT_DESKTOP, XCB_ATOM_CARDINAL, 1));
    return value32(reply.get(), XCB_ATOM_CARDINAL);
  }

  // Only sends. Each result must go to frame() once, which takes all three replies off the
  // connection.
  FrameCookies askFrame(xcb_window_t window) const {
    return {xcb_get_geometry(c, window), xcb_translate_coordinates(c, window, root, 0, 0),
            property(window, ewmh._NET_FRAME_EXTENTS, XCB_ATOM_CARDINAL, 4)};
  }

  // The outer frame: the client's inside on the root, grown by its border and the frame's extents.
  std::optional<control::Rect> frame(const FrameCookies& cookies, bool* gone = nullptr, Edges* edges = nullptr,
                                     int* border = nullptr) const {
    // All three replies are collected before any return, so that none is left waiting in the
    // connection.
    auto geometry = answer(c, xcb_get_geometry_reply, cookies.geometry);
    auto place = answer(c, xcb_translate_coordinates_reply, cookies.place);
    auto extents = answer(c, xcb_get_property_reply, cookies.extents);
    if (gone != nullptr) *gone = geometry.gone || place.gone || extents.gone;
    // Missing extents are no failure: the edges stay zero, as for a window without decorations.
    if (!geometry || !place) return std::nullopt;
    Edges e;
    if (const auto values = values32(extents.get(), XCB_ATOM_CARDINAL); values.size() >= 4) {
      e = {double(values[0]), double(values[1]), double(values[2]), double(values[3])};
    }
    // The translated point lies inside the border, so the border is taken off the position once
    // and added to the size twice.
    const double b = geometry->border_width;
    if (edges != nullptr) *edges = e;
    if (border != nullptr) *border = geometry->border_width;
    // A client of 800 x 600 at (105, 130) without a border and with extents 5, 5, 30, 5 gives an
    // outer frame at (100, 100) of 810 x 635.
    return control::Rect{place->dst_x - b - e.left, place->dst_y - b - e.top,
                         geometry->width + 2 * b + e.left + e.right, geometry->height + 2 * b + e.top + e.bottom};
  }

  // Fills the state flags from the two properties. `minimized` is only half decided here, since
  // this method does not know the current desktop; read() completes it.
  void readState(WindowInfo& info, const xcb_get_property_reply_t* netState, const xcb_get_property_reply_t* icccmState) const {
    const auto states = values32(netState, XCB_ATOM_ATOM);
    info.minimized = contains(states, ewmh._NET_WM_STATE_HIDDEN);
    // An unset WM_STATE gives an empty optional, which equals no state.
    info.iconic = value32(icccmState, wmState) == kIconicState;
    info.fullScreen = contains(states, ewmh._NET_WM_STATE_FULLSCREEN);
    info.skipTaskbar = types.skipsTaskbar(netState);
    info.sticky = contains(states, ewmh._NET_WM_STATE_STICKY);
  }

  // Reads `windows` with one round trip for all of them.
  std::vector<WindowInfo> read(const std::vector<xcb_window_t>& windows, Parts parts) const {
    struct Cookies {
      xcb_get_property_cookie_t type, transient, netState, icccmState, desktop, netName, name, windowClass;
      FrameCookies frame;
    };
    // Asked ahead of the windows' properties so that it travels in the same batch; the loop below
    // needs it to tell minimized windows from those of other desktops.
    const auto desktopCookie = property(root, ewmh._NET_CURRENT_DESKTOP, XCB_ATOM_CARDINAL, 1);
    std::vector<Cookies> cookies;
    cookies.reserve(windows.size());
    for (const xcb_window_t window : windows) {
      // Cookies that `parts` does not ask for stay zero and belong to no request, so the second
      // loop tests the same flags before waiting on them.
      Cookies asked{};
      asked.type = property(window, types.windowType, XCB_ATOM_ATOM, 32);
      asked.transient = property(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
      asked.netState = property(window, ewmh._NET_WM_STATE, XCB_ATOM_ATOM, 32);
      asked.icccmState = property(window, wmState, wmState, 2);
      asked.desktop = property(window, ewmh._NET_WM_DESKTOP, XCB_ATOM_CARDINAL, 1);
      if (parts.title) {
        // Any type is accepted because titles come in several encodings; windowTitle() gets both
        // replies and picks the text.
        asked.netName = property(window, ewmh._NET_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 1024);
        asked.name = property(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 1024);
      }
      if (parts.windowClass) asked.windowClass = property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256);
      if (parts.frame) asked.frame = askFrame(window);
      cookies.push_back(asked);
    }
    // The first wait, which also pushes the queued requests to the server. The temporary answer
    // lives until the end of the statement, so the pointer from get() stays valid while value32()
    // reads it.
    const auto current = value32(answer(c, xcb_get_property_reply, desktopCookie).get(), XCB_ATOM_CARDINAL);
    // One entry per window in the order given, gone ones included: callers pair the entries with
    // their own lists by position.
    std::vector<WindowInfo> infos(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
      WindowInfo& info = infos[i];
      const Cookies& asked = cookies[i];
      info.id = windows[i];
      auto type = answer(c, xcb_get_property_reply, asked.type);
      auto transient = answer(c, xcb_get_property_reply, asked.transient);
      auto netState = answer(c, xcb_get_property_reply, asked.netState);
      auto icccmState = answer(c, xcb_get_property_reply, asked.icccmState);
      auto desktop = answer(c, xcb_get_property_reply, asked.desktop);
      // A window may be destroyed between two requests, so each reply is looked at and a single
      // failure of this kind is enough.
      info.gone = type.gone || transient.gone || netState.gone || icccmState.gone || desktop.gone;
      info.type = types.typeOf(type.get());
      // Some clients set the property to None, which counts as not transient.
      info.transient = value32(transient.get(), XCB_ATOM_WINDOW).value_or(XCB_WINDOW_NONE) != XCB_WINDOW_NONE;
      readState(info, netState.get(), icccmState.get());
      info.desktop = value32(desktop.get(), XCB_ATOM_CARDINAL);
      // Window managers also mark windows of other desktops iconic: only _NET_WM_STATE_HIDDEN tells those
      // apart, and an iconic window of this desktop is minimized under one that does not set it.
      info.minimized = info.minimized || (info.iconic && info.onDesktop(current));
      if (parts.title) {
        auto netName = answer(c, xcb_get_property_reply, asked.netName);
        auto name = answer(c, xcb_get_property_reply, asked.name);
        info.title = x11::windowTitle(netName.get(), name.get());
      }
      if (parts.windowClass) {
        info.windowClass = x11::windowClass(answer(c, xcb_get_property_reply, asked.windowClass).get());
      }
      if (parts.frame) {
        // frame() overwrites the flag it is given, so a local one keeps what the earlier replies
        // have already shown.
        bool gone = false;
        info.frame = frame(asked.frame, &gone);
        info.gone = info.gone || gone;
      }
    }
    return infos;
  }

  // The single-window form of read(). nullopt means the window is gone; a property that is merely
  // unset leaves its field at the default.
  std::optional<WindowInfo> readOne(xcb_window_t window, Parts parts) const {
    auto infos = read({window}, parts);
    if (infos.front().gone) return std::nullopt;
    return std::move(infos.front());
  }

  // Whether the window still exists (one round trip).
  bool exists(xcb_window_t window) const {
    return static_cast<bool>(answer(c, xcb_get_geometry_reply, xcb_get_geometry(c, window)));
  }

  // Sends a request to the window manager, which listens for these two masks on the root. True
  // means that the server took the event, not that the window manager acted on it.
  bool sendToRoot(xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 5> data) const {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    std::copy(data.begin(), data.end(), event.data.data32);
    return x11::succeeded(c, xcb_send_event_checked(c, 0, root,
                                                    XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                                                        XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                                    reinterpret_cast<const char*>(&event)));
  }

  // Moves and/or resizes the outer frame; `flags` says which of x, y, width and height count.
  bool place(xcb_window_t window, std::uint32_t flags, const control::Rect& outer) const {
    Edges edges;
    int border = 0;
    bool gone = false;
    // Besides supplying the edges, this finds out whether the window exists: a message to the root
    // would succeed for a destroyed one too.
    if (!frame(askFrame(window), &gone, &edges, &border) || gone) return false;
    // Callers give the outer size, while both paths below take the client's. An outer 810 x 635
    // with edges 5, 5, 30, 5 and no border becomes 800 x 600. The server refuses a size of zero,
    // hence the minimum of 1.
    const auto clientWidth = std::max(1L, std::lround(outer.width - edges.left - edges.right - 2 * border));
    const auto clientHeight = std::max(1L, std::lround(outer.height - edges.top - edges.bottom - 2 * border));
    // Signed first: a window may lie left of or above the root's origin, and the later cast to
    // unsigned keeps the bits of a negative position.
    const auto left = static_cast<std::int32_t>(std::lround(outer.x));
    const auto top = static_cast<std::int32_t>(std::lround(outer.y));
    // The message's first word packs the gravity in the low byte, the flags for x, y, width and
    // height in bits 8 to 11 and the source from bit 12 on. A move is 0x1 | 0x300 | 0x2000 =
    // 0x2301.
    if (windowManagerRunning()) {
      // North-west gravity: the reference point is the frame's outer top-left corner, wherever the window
      // manager's decorations put the client inside it.
      return sendToRoot(window, ewmh._NET_MOVERESIZE_WINDOW,
                        {XCB_GRAVITY_NORTH_WEST | flags | (kSourcePager << 12), static_cast<std::uint32_t>(left),
                         static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(clientWidth),
                         static_cast<std::uint32_t>(clientHeight)});
    }
    // No window manager: the window is the root's child and its outer corner is its border's.
    std::uint16_t mask = 0;
    // The server matches values to mask bits from the lowest bit up, so they must be added in the
    // order x, y, width, height, and only for the bits that are set.
    std::vector<std::uint32_t> values;
    if (flags & XCB_EWMH_MOVERESIZE_WINDOW_X) {
      mask |= XCB_CONFIG_WINDOW_X;
      values.push_back(static_cast<std::uint32_t>(left));
    }
    if (flags & XCB_EWMH_MOVERESIZE_WINDOW_Y) {
      mask |= XCB_CONFIG_WINDOW_Y;
      values.push_back(static_cast<std::uint32_t>(top));
    }
    if (flags & XCB_EWMH_MOVERESIZE_WINDOW_WIDTH) {
      mask |= XCB_CONFIG_WINDOW_WIDTH;
      values.push_back(static_cast<std::uint32_t>(clientWidth));
    }
    if (flags & XCB_EWMH_MOVERESIZE_WINDOW_HEIGHT) {
      mask |= XCB_CONFIG_WINDOW_HEIGHT;
      values.push_back(static_cast<std::uint32_t>(clientHeight));
    }
    return x11::succeeded(c, xcb_configure_window_checked(c, window, mask, values.data()));
  }

  // The server gives each client its own range of ids, so the base of a window's id leads to the
  // client that created it. An unknown client or a pid that is not positive gives nullopt.
  std::optional<std::int32_t> pidOf(const std::unordered_map<std::uint32_t, std::int32_t>& pids,
                                    xcb_window_t window) const {
    const auto found = pids.find(x11::resourceBase(c, window));
    if (found == pids.end() || found->second <= 0) return std::nullopt;
    return found->second;
  }

  // The index is built under the lock, so callers arriving together wait for one build and do not
  // each start their own.
  std::shared_ptr<const desktop_entries::Index> desktopEntries() {
    std::lock_guard lock(entriesMutex);
    const auto now = std::chrono::steady_clock::now();
    // The steady clock keeps the age right when the system time is changed.
    if (!entries || now - entriesRead > kEntriesLifetime) {
      entries = std::make_shared<const desktop_entries::Index>();
      entriesRead = now;
    }
    return entries;
  }

  // The applications of the managed windows, in mapping order; only `only` when given.
  std::vector<Application> applications(std::optional<std::int32_t> only) {
    // The order of this list decides the order of the applications: each takes the place of its
    // first window.
    const auto clients = clientWindows(false);
    const auto pids = x11::clientProcesses(c);
    // A failed read gives the same empty list as a desktop without applications.
    if (!clients || !pids) return {};
    const auto active = activeWindow();
    std::vector<xcb_window_t> windows;
    // Runs parallel to `windows`, and so to the `infos` read from it: owners[i] is the process of
    // infos[i].
    std::vector<std::int32_t> owners;
    for (const xcb_window_t window : *clients) {
      const auto pid = pidOf(*pids, window);
      // Windows of unknown processes belong to no application. Filtering on `only` before read()
      // spares the requests for all other windows.
      if (!pid || (only && *pid != *only)) continue;
      windows.push_back(window);
      owners.push_back(*pid);
    }
    const auto infos = read(windows, {.windowClass = true});
    std::vector<Application> apps;
    // Pid to position in `apps`. Positions stay valid while the vector grows, which pointers would
    // not.
    std::unordered_map<std::int32_t, std::size_t> index;
    std::unordered_map<std::int32_t, x11::WindowClass> classes;
    for (std::size_t i = 0; i < infos.size(); ++i) {
      const WindowInfo& info = infos[i];
      if (info.gone) continue;
      // apps.size() is the place a new application is about to take; for a pid already seen,
      // try_emplace changes nothing and returns the stored place.
      auto [at, added] = index.try_emplace(owners[i], apps.size());
      if (added) {
        // The flags start so that the loop can fold the windows into them: `hidden` is true until
        // one window is not minimized, `regular` and `active` are false until one window says
        // otherwise. With one of two windows minimized, `hidden` ends up false.
        apps.push_back({.pid = owners[i], .launched = true, .hidden = true});
        classes[owners[i]] = info.windowClass;
      }
      Application& app = apps[at->second];
      // The first window that has a class names the application; helper windows without one may
      // come earlier in the list.
      if (classes[owners[i]].className.empty() && !info.windowClass.className.empty()) {
        classes[owners[i]] = info.windowClass;
      }
      app.regular = app.regular || x11::isApplicationWindow(info.type, info.skipTaskbar);
      app.hidden = app.hidden && info.minimized;
      app.active = app.active || info.id == active;
    }
    if (apps.empty()) return apps;
    const auto desktop = desktopEntries();
    for (Application& app : apps) {
      const auto& windowClass = classes[app.pid];
      // The desktop entry supplies the identifier and, if it has one, the name. The class name
      // stands in when no entry matches or the entry has no name.
      if (auto entry = desktop->match({app.pid, windowClass.instance, windowClass.className})) {
        app.bundleID = entry->bundleID;
        if (!entry->name.empty()) app.name = entry->name;
      }
      if (!app.name && !windowClass.className.empty()) app.name = windowClass.className;
    }
    return apps;
  }

  // `bounds` is the whole monitor and `area` the part that panels leave free. Struts are tested
  // against the first and taken off the second.
  struct Monitor {
    std::uint32_t id = 0;
    control::Rect bounds;
    control::Rect area;
    bool primary = false;
  };

  // The monitors with their usable areas; empty when RandR lists none.
  std::vector<Monitor> monitors() const {
    std::vector<Monitor> result;
    auto displays = x11::readDisplays(*x);
    if (!displays) return result;
    for (const auto& display : *displays) {
      const control::Rect bounds{display.bounds.x, display.bounds.y, display.bounds.width, display.bounds.height};
      // The area starts as the whole monitor, and stays so if the struts cannot be read.
      result.push_back({display.id, bounds, bounds, display.primary});
    }
    if (result.empty()) return result;
    takeStruts(result);
    return result;
  }

  // Takes every managed window's reserved edges off the monitors they reach. Struts are measured from the
  // root window's edges, so a panel at the bottom of a shorter monitor reserves the root's height below it.
  void takeStruts(std::vector<Monitor>& monitors) const {
    auto rootGeometry = answer(c, xcb_get_geometry_reply, xcb_get_geometry(c, root));
    const auto clients = clientWindows(false);
    if (!rootGeometry || !clients || clients->empty()) return;
    const double rootWidth = rootGeometry->width;
    const double rootHeight = rootGeometry->height;
    const auto current = currentDesktop();
    // These requests are queued before read() waits for its own, so they share its round trip.
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> cookies;
    for (const xcb_window_t window : *clients) {
      cookies.emplace_back(property(window, ewmh._NET_WM_STRUT_PARTIAL, XCB_ATOM_CARDINAL, 12),
                           property(window, ewmh._NET_WM_STRUT, XCB_ATOM_CARDINAL, 4));
    }
    // No optional parts: only the states and the desktop matter here.
    const auto infos = read(*clients, {});
    for (std::size_t i = 0; i < clients->size(); ++i) {
      // Both replies are taken before the `continue` below, so that a skipped window leaves
      // nothing behind in the connection.
      auto partial = answer(c, xcb_get_property_reply, cookies[i].first);
      auto whole = answer(c, xcb_get_property_reply, cookies[i].second);
      // A panel that is minimized or on another desktop takes no room from the current one.
      if (infos[i].gone || infos[i].minimized || !infos[i].onDesktop(current)) continue;
      auto strut = values32(partial.get(), XCB_ATOM_CARDINAL);
      // The partial form has the four widths left, right, top, bottom, followed by a start and an
      // end along each edge. Only without it does the older form count, which has the widths
      // alone.
      if (strut.size() < 12) {
        strut = values32(whole.get(), XCB_ATOM_CARDINAL);
        if (strut.size() < 4) continue;
        const auto w = static_cast<std::uint32_t>(rootWidth - 1);
        const auto h = static_cast<std::uint32_t>(rootHeight - 1);
        strut.resize(4);
        // Stretches the old form along the whole edges. On a root of 1920 x 1080, a bottom strut
        // of 40 becomes 0, 0, 0, 40 followed by 0, 1079 twice and 0, 1919 twice.
        strut.insert(strut.end(), {0, h, 0, h, 0, w, 0, w});
      }
      // The reserved strips, on the root.
      const auto span = [](std::uint32_t start, std::uint32_t end) { return double(end) - double(start) + 1; };
      const control::Rect left{0, double(strut[4]), double(strut[0]), span(strut[4], strut[5])};
      const control::Rect right{rootWidth - strut[1], double(strut[6]), double(strut[1]), span(strut[6], strut[7])};
      const control::Rect top{double(strut[8]), 0, span(strut[8], strut[9]), double(strut[2])};
      const control::Rect bottom{double(strut[10]), rootHeight - strut[3], span(strut[10], strut[11]), double(strut[3])};
      for (Monitor& monitor : monitors) {
        // Strict comparisons: a strip that merely touches a monitor's edge does not reach it, and
        // a zero-width strut reaches nothing. The test uses `bounds`, so the order in which
        // windows are handled makes no difference.
        const auto reaches = [&](const control::Rect& strip) {
          return strip.width > 0 && strip.height > 0 && strip.minX() < monitor.bounds.maxX() &&
                 monitor.bounds.minX() < strip.maxX() && strip.minY() < monitor.bounds.maxY() &&
                 monitor.bounds.minY() < strip.maxY();
        };
        // A reference, so the struts of successive windows add to one another's effect. Two panels
        // on the same edge leave the innermost limit, not the sum of their widths.
        control::Rect& a = monitor.area;
        double minX = a.minX(), minY = a.minY(), maxX = a.maxX(), maxY = a.maxY();
        if (reaches(left)) minX = std::max(minX, left.maxX());
        if (reaches(right)) maxX = std::min(maxX, right.minX());
        if (reaches(top)) minY = std::max(minY, top.maxY());
        // On a root 1080 high, a 40-pixel panel at the bottom of a monitor 800 high reserves 320.
        // The strip starts at 760, so the monitor's area ends there, 40 above its own edge.
        if (reaches(bottom)) maxY = std::min(maxY, bottom.minY());
        // Struts that meet or overlap leave an empty area, never a negative size.
        a = {minX, minY, std::max(0.0, maxX - minX), std::max(0.0, maxY - minY)};
      }
    }
  }

  // What both the display areas and the visible area of a display's bounds come from: the monitors, or
  // without any (no RandR) the whole screen under id 0 with the window manager's work area of the current
  // desktop as its area. Empty when neither can be read.
  std::vector<Monitor> displays() const {
    // The fallback below is reached only when no monitor was listed; struts are not taken off
    // there, since the work area comes from the window manager.
    auto result = monitors();
    if (!result.empty()) return result;
    const auto area = workArea();
    auto screen = answer(c, xcb_get_geometry_reply, xcb_get_geometry(c, root));
    if (!area || !screen) return result;
    result.push_back({0, {0, 0, double(screen->width), double(screen->height)}, *area, false});
    return result;
  }

  // The window manager's work area of the current desktop, for a server whose monitors RandR cannot list.
  std::optional<control::Rect> workArea() const {
    // Four values for each desktop, with room for 64 desktops.
    auto reply = answer(c, xcb_get_property_reply, property(root, ewmh._NET_WORKAREA, XCB_ATOM_CARDINAL, 4 * 64));
    const auto values = values32(reply.get(), XCB_ATOM_CARDINAL);
    const std::size_t desktop = currentDesktop().value_or(0);
    // The current desktop's four values must all be there: desktop 1 needs eight values and uses
    // those at 4 to 7. Without a current desktop the first one is taken.
    if (values.size() < 4 * (desktop + 1)) return std::nullopt;
    const auto* area = &values[4 * desktop];
    return control::Rect{double(area[0]), double(area[1]), double(area[2]), double(area[3])};
  }
};

X11WindowSystem::X11WindowSystem(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because State is a complete type only from its definition above, and deleting it
// needs the complete type.
X11WindowSystem::~X11WindowSystem() = default;

// Connects and looks up what later calls rely on. A failure at any required step returns an error,
// and the half-built State cleans up after itself.
base::Expected<std::unique_ptr<X11WindowSystem>, x11::X11Error> X11WindowSystem::open(
    const std::string& display) {
  auto connection = x11::XcbConnection::open(display);
  if (!connection) return base::Unexpected{connection.error()};
  auto state = std::make_unique<State>();
  state->x = std::move(connection).value();
  state->c = state->x->get();
  state->root = state->x->root();
  xcb_connection_t* c = state->c;
  // Windows are assigned to applications through the processes of their clients, so without that
  // lookup there is no point in going on.
  if (auto missing = x11::clientProcessesUnavailable(c)) return base::Unexpected{std::move(*missing)};
  static constexpr char kWmState[] = "WM_STATE";
  static constexpr char kXTest[] = "XTEST";
  // `sizeof` counts the terminating zero, which is not part of the name sent. This request and the
  // next two go out before any of their replies is awaited.
  const auto wmStateCookie = xcb_intern_atom(c, 0, sizeof kWmState - 1, kWmState);
  const auto xtestCookie = xcb_query_extension(c, sizeof kXTest - 1, kXTest);
  xcb_intern_atom_cookie_t* ewmhCookies = xcb_ewmh_init_atoms(c, &state->ewmh);
  auto types = x11::internWindowTypeAtoms(c);
  xcb_generic_error_t* error = nullptr;
  const bool ewmhRead = ewmhCookies != nullptr && xcb_ewmh_init_atoms_replies(&state->ewmh, ewmhCookies, &error) != 0;
  // The error stays null on success, and freeing null does nothing.
  std::free(error);
  // Both replies are taken before the checks below, so an early return leaves none uncollected.
  auto wmState = x11::waitReply(c, xcb_intern_atom_reply, wmStateCookie);
  auto xtest = x11::waitReply(c, xcb_query_extension_reply, xtestCookie);
  if (!ewmhRead) {
    state->ewmh.connection = nullptr;  // nothing to wipe
    return base::Unexpected{x11::X11Error::request("the X server did not answer")};
  }
  if (!wmState || !types) return base::Unexpected{x11::X11Error::request("the X server did not answer")};
  state->types = *types;
  state->wmState = wmState->atom;
  // A server without XTEST is no reason to fail: the windows can still be read, and trusted()
  // reports the lack.
  state->xtest = xtest && xtest->present;
  return std::unique_ptr<X11WindowSystem>(new X11WindowSystem(std::move(state)));
}

// The extension was looked up once in open(); whether the connection is alive is asked on each
// call.
bool X11WindowSystem::trusted() { return state_->xtest && state_->x->alive(); }

std::vector<Application> X11WindowSystem::applications() {
  auto apps = state_->applications(std::nullopt);
  state_->discardEvents();
  return apps;
}

// Makes the same pass as applications(), limited to one process. Entries are kept per pid, so
// there is at most one; a process without a managed window gives nullopt.
std::optional<Application> X11WindowSystem::application(std::int32_t pid) {
  auto apps = state_->applications(pid);
  state_->discardEvents();
  if (apps.empty()) return std::nullopt;
  return std::move(apps.front());
}

std::optional<Application> X11WindowSystem::frontmostApplication() {
  const auto active = state_->activeWindow();
  // Asks for the owner of this one window and does not list all clients.
  const auto pid = active ? x11::processOf(state_->c, *active) : std::nullopt;
  if (!pid) {
    state_->discardEvents();
    return std::nullopt;
  }
  // The event queue is emptied in there, so this path does not do it again.
  return application(*pid);
}

// Lists what is visible on the current desktop, bottom to top. nullopt means that the window list
// could not be read, an empty vector that there is nothing to show.
std::optional<std::vector<DesktopWindow>> X11WindowSystem::desktopWindows() {
  auto& s = *state_;
  const auto clients = s.clientWindows(true);
  // Allowed to fail: the windows are then listed without a pid.
  const auto pids = x11::clientProcesses(s.c);
  const auto current = s.currentDesktop();
  if (!clients) {
    s.discardEvents();
    return std::nullopt;
  }
  std::vector<DesktopWindow> windows;
  for (const WindowInfo& info : s.read(*clients, {.frame = true, .title = true})) {
    // Panels and the desktop background are managed windows too, but not ones the user arranges.
    // Windows destroyed since the list was read drop out here as well.
    if (info.gone || !info.frame || info.minimized || !info.onDesktop(current) || info.type == WindowType::dock ||
        info.type == WindowType::desktop) {
      continue;
    }
    windows.push_back({pids ? s.pidOf(*pids, info.id) : std::nullopt, info.id, *info.frame,
                       info.title.empty() ? std::nullopt : std::optional(info.title)});
  }
  s.discardEvents();
  return windows;
}

// Keeps the stacking order, bottom to top, which mainWindow() relies on. Here the processes are
// required: without them no window could be matched to `pid`.
std::optional<std::vector<WindowID>> X11WindowSystem::applicationWindows(std::int32_t pid) {
  auto& s = *state_;
  const auto clients = s.clientWindows(true);
  const auto pids = x11::clientProcesses(s.c);
  s.discardEvents();
  if (!clients || !pids) return std::nullopt;
  std::vector<WindowID> windows;
  for (const xcb_window_t window : *clients) {
    // A window whose owner is unknown gives an empty optional, which equals no pid.
    if (s.pidOf(*pids, window) == pid) windows.push_back(window);
  }
  return windows;
}

// The desktop has a single active window, so this has a value only while that window belongs to
// `pid`.
std::optional<WindowID> X11WindowSystem::focusedWindow(std::int32_t pid) {
  auto& s = *state_;
  const auto active = s.activeWindow();
  const auto owner = active ? x11::processOf(s.c, *active) : std::nullopt;
  s.discardEvents();
  if (!owner || *owner != pid) return std::nullopt;
  return *active;
}

std::optional<WindowID> X11WindowSystem::mainWindow(std::int32_t pid) {
  auto& s = *state_;
  const auto windows = applicationWindows(pid);
  if (!windows) return std::nullopt;
  const auto infos = s.read(*windows, {});
  s.discardEvents();
  // Walks from the top down, so the topmost standard or dialog window that is not minimized wins.
  for (auto it = infos.rbegin(); it != infos.rend(); ++it) {
    const WindowKind kind = it->kind();
    if (!it->gone && !it->minimized && (kind == WindowKind::standard || kind == WindowKind::dialog)) return it->id;
  }
  return std::nullopt;
}

std::optional<WindowAttributes> X11WindowSystem::attributes(WindowID window) {
  auto info = state_->readOne(window, {.frame = true, .title = true});
  state_->discardEvents();
  if (!info || !info->frame) return std::nullopt;
  return WindowAttributes{*info->frame, info->kind(), info->minimized, info->fullScreen, std::move(info->title)};
}

// Has three outcomes: the frame, gone for good, or unavailable for now. A full-screen window
// counts as unavailable, as does a failed read.
workspace::WindowState X11WindowSystem::state(WindowID window) {
  auto& s = *state_;
  const auto netState = s.property(window, s.ewmh._NET_WM_STATE, XCB_ATOM_ATOM, 32);
  const auto cookies = s.askFrame(window);
  auto states = answer(s.c, xcb_get_property_reply, netState);
  bool gone = false;
  const auto frame = s.frame(cookies, &gone);
  s.discardEvents();
  // Tested first: a destroyed window has no replies either and would otherwise pass for merely
  // unavailable.
  if (gone || states.gone) return workspace::WindowGone{};
  if (!states || contains(values32(states.get(), XCB_ATOM_ATOM), s.ewmh._NET_WM_STATE_FULLSCREEN) || !frame) {
    return workspace::WindowUnavailable{};
  }
  return *frame;
}

std::optional<control::Rect> X11WindowSystem::frame(WindowID window) {
  auto& s = *state_;
  auto frame = s.frame(s.askFrame(window));
  s.discardEvents();
  return frame;
}

// A window that never set its state is simply not full screen; nullopt is left for a failed
// request.
std::optional<bool> X11WindowSystem::fullScreen(WindowID window) {
  auto& s = *state_;
  auto states = answer(s.c, xcb_get_property_reply, s.property(window, s.ewmh._NET_WM_STATE, XCB_ATOM_ATOM, 32));
  s.discardEvents();
  if (!states) return std::nullopt;
  return contains(values32(states.get(), XCB_ATOM_ATOM), s.ewmh._NET_WM_STATE_FULLSCREEN);
}

std::optional<bool> X11WindowSystem::canMove(WindowID window) {
  auto& s = *state_;
  auto actions = answer(s.c, xcb_get_property_reply,
                        s.property(window, s.ewmh._NET_WM_ALLOWED_ACTIONS, XCB_ATOM_ATOM, 64));
  s.discardEvents();
  if (!actions) return std::nullopt;
  // A window manager that does not publish the actions leaves every window movable.
  if (actions->type != XCB_ATOM_ATOM) return true;
  return contains(values32(actions.get()), s.ewmh._NET_WM_ACTION_MOVE);
}

std::optional<bool> X11WindowSystem::canResize(WindowID window) {
  auto& s = *state_;
  const auto actionsCookie = s.property(window, s.ewmh._NET_WM_ALLOWED_ACTIONS, XCB_ATOM_ATOM, 64);
  const auto hintsCookie = xcb_icccm_get_wm_normal_hints(s.c, window);
  // Both replies are collected before either is judged, as the requests were sent together.
  auto actions = answer(s.c, xcb_get_property_reply, actionsCookie);
  auto hints = answer(s.c, xcb_get_property_reply, hintsCookie);
  s.discardEvents();
  if (!actions || !hints) return std::nullopt;
  // Missing actions do not forbid anything: only a published list without the resize action does.
  if (actions->type == XCB_ATOM_ATOM && !contains(values32(actions.get()), s.ewmh._NET_WM_ACTION_RESIZE)) return false;
  xcb_size_hints_t size{};
  // Returns zero when the window has no usable size hints, which leaves it resizable.
  if (xcb_icccm_get_wm_size_hints_from_reply(&size, hints.get()) != 0) {
    constexpr std::uint32_t both = XCB_ICCCM_SIZE_HINT_P_MIN_SIZE | XCB_ICCCM_SIZE_HINT_P_MAX_SIZE;
    // A fixed size shows as equal limits in both directions, such as 400 x 300 for minimum and
    // maximum. Both flags must be set, or fields that were never filled in would compare equal. A
    // window that can change in one direction still counts as resizable.
    if ((size.flags & both) == both && size.min_width == size.max_width && size.min_height == size.max_height) {
      return false;
    }
  }
  return true;
}

// The zero width and height are not applied: the flags name only x and y.
bool X11WindowSystem::setPosition(WindowID window, control::Point origin) {
  const bool asked =
      state_->place(window, XCB_EWMH_MOVERESIZE_WINDOW_X | XCB_EWMH_MOVERESIZE_WINDOW_Y, {origin.x, origin.y, 0, 0});
  state_->discardEvents();
  return asked;
}

bool X11WindowSystem::setSize(WindowID window, control::Size size) {
  const bool asked = state_->place(window, XCB_EWMH_MOVERESIZE_WINDOW_WIDTH | XCB_EWMH_MOVERESIZE_WINDOW_HEIGHT,
                                   {0, 0, size.width, size.height});
  state_->discardEvents();
  return asked;
}

// Full screen is a state that the window manager grants, so without one this returns false. The
// window is checked first because the message goes to the root, where it succeeds even if the
// window is gone.
bool X11WindowSystem::setFullScreen(WindowID window, bool fullScreen) {
  auto& s = *state_;
  const bool asked = s.exists(window) && s.windowManagerRunning() &&
                     s.sendToRoot(window, s.ewmh._NET_WM_STATE,
                                  {fullScreen ? XCB_EWMH_WM_STATE_ADD : XCB_EWMH_WM_STATE_REMOVE,
                                   s.ewmh._NET_WM_STATE_FULLSCREEN, XCB_ATOM_NONE, kSourcePager, 0});
  s.discardEvents();
  return asked;
}

bool X11WindowSystem::raise(WindowID window) {
  auto& s = *state_;
  bool asked = false;
  if (s.windowManagerRunning()) {
    // Only a managed window can be activated; the window manager ignores any other.
    // (The window manager drops a destroyed window from its list a moment later: ask the server too.)
    const auto clients = s.clientWindows(false);
    if (clients && std::find(clients->begin(), clients->end(), window) != clients->end() && s.exists(window)) {
      // The message carries the source, the time and the window active until now, None if there
      // was none.
      asked = s.sendToRoot(window, s.ewmh._NET_ACTIVE_WINDOW,
                           {kSourcePager, XCB_CURRENT_TIME, s.activeWindow().value_or(XCB_WINDOW_NONE), 0, 0});
    }
  } else {
    // Without a window manager the two effects of activation are requested directly: to the top of
    // the stack, then the input focus. The focus is not tried when restacking fails, for example
    // because the window is gone.
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    asked = x11::succeeded(s.c, xcb_configure_window_checked(s.c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above)) &&
            x11::succeeded(s.c, xcb_set_input_focus_checked(s.c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME));
  }
  s.discardEvents();
  return asked;
}

std::map<std::uint32_t, control::Rect> X11WindowSystem::displayAreas() {
  auto& s = *state_;
  std::map<std::uint32_t, control::Rect> areas;
  // Keyed by display id; without RandR monitors there is one entry, under id 0.
  for (const auto& display : s.displays()) areas.emplace(display.id, display.area);
  s.discardEvents();
  return areas;
}

// The primary display, or the first one listed when none is marked. Unlike displayAreas(), this
// has no fallback to the whole screen and gives nullopt when no display is listed.
std::optional<std::uint32_t> X11WindowSystem::mainDisplay() {
  auto displays = x11::readDisplays(*state_->x);
  state_->discardEvents();
  if (!displays || displays->empty()) return std::nullopt;
  for (const auto& display : *displays) {
    if (display.primary) return display.id;
  }
  return displays->front().id;
}

control::Rect X11WindowSystem::visibleArea(const control::Rect& bounds) {
  const auto displays = state_->displays();
  state_->discardEvents();
  for (const auto& display : displays) {
    // Displays are matched by their top-left corner to within a pixel, which allows for rounding;
    // the size is not compared and the first match wins. Bounds that match no display come back
    // unchanged.
    if (std::abs(display.bounds.x - bounds.x) < 1 && std::abs(display.bounds.y - bounds.y) < 1) return display.area;
  }
  return bounds;
}

}  // namespace velorine::platform
