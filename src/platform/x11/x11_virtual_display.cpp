#include "platform/x11/x11_virtual_display.h"

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/x11/xcb_reply.h"

namespace velorine::platform::x11 {
namespace {

// RRSetMonitor's minor opcode; libxcb's own wrapper aborts the client on an assertion in Debian 12.
constexpr std::uint8_t kRandrSetMonitor = 43;

struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool holds(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

struct Size {
  int width = 0;
  int height = 0;
};

bool hasMonitors(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (!randr || !randr->present) return false;
  auto version = waitReply(c, xcb_randr_query_version_reply, xcb_randr_query_version(c, 1, 5));
  return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
}

xcb_atom_t monitorAtom(xcb_connection_t* c, std::string_view name = kWorkspaceMonitorName) {
  auto reply = waitReply(c, xcb_intern_atom_reply,
                         xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  return reply ? reply->atom : XCB_ATOM_NONE;
}

std::optional<Size> framebuffer(xcb_connection_t* c, xcb_window_t root) {
  auto geometry = waitReply(c, xcb_get_geometry_reply, xcb_get_geometry(c, root));
  if (!geometry) return std::nullopt;
  return Size{geometry->width, geometry->height};
}

// The framebuffer's size in millimetres follows its pixels at the screen's own density.
bool setFramebuffer(const XcbConnection& x, Size size) {
  const xcb_screen_t& screen = x.screen();
  const auto mmWidth = static_cast<std::uint32_t>(
      static_cast<double>(size.width) * screen.width_in_millimeters / std::max<int>(1, screen.width_in_pixels));
  const auto mmHeight = static_cast<std::uint32_t>(
      static_cast<double>(size.height) * screen.height_in_millimeters / std::max<int>(1, screen.height_in_pixels));
  return succeeded(x.get(), xcb_randr_set_screen_size_checked(x.get(), x.root(), static_cast<std::uint16_t>(size.width),
                                                              static_cast<std::uint16_t>(size.height),
                                                              std::max(1U, mmWidth), std::max(1U, mmHeight)));
}

// RRSetMonitor, sent by hand: a monitor on no output at `area`.
bool setMonitor(xcb_connection_t* c, xcb_window_t root, xcb_atom_t name, const Area& area) {
  struct Request {
    std::uint8_t majorOpcode;
    std::uint8_t minorOpcode;
    std::uint16_t length;
    xcb_window_t window;
    xcb_randr_monitor_info_t monitor;
  } request{};
  static_assert(sizeof(Request) == 32);
  request.window = root;
  request.monitor.name = name;
  request.monitor.primary = 0;
  request.monitor.automatic = 0;
  request.monitor.nOutput = 0;
  request.monitor.x = static_cast<std::int16_t>(area.x);
  request.monitor.y = static_cast<std::int16_t>(area.y);
  request.monitor.width = static_cast<std::uint16_t>(area.width);
  request.monitor.height = static_cast<std::uint16_t>(area.height);
  // 96 dpi, the density X assumes for a screen without one of its own.
  request.monitor.width_in_millimeters = static_cast<std::uint32_t>(area.width * 254 / 960);
  request.monitor.height_in_millimeters = static_cast<std::uint32_t>(area.height * 254 / 960);

  static const xcb_protocol_request_t kind = {1, &xcb_randr_id, kRandrSetMonitor, 1};
  iovec parts[3];
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof(request);
  const unsigned sequence = xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &kind);
  return succeeded(c, xcb_void_cookie_t{sequence});
}

bool deleteMonitor(xcb_connection_t* c, xcb_window_t root, xcb_atom_t name) {
  return succeeded(c, xcb_randr_delete_monitor_checked(c, root, name));
}

struct Monitors {
  std::optional<Area> ours;
  std::optional<Area> primary;  // the primary monitor, else the first that is not ours
};

Monitors readMonitors(xcb_connection_t* c, xcb_window_t root, xcb_atom_t name) {
  Monitors found;
  auto monitors = waitReply(c, xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c, root, 1));
  if (!monitors) return found;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t& m = *it.data;
    const Area area{m.x, m.y, m.width, m.height};
    if (m.name == name) {
      found.ours = area;
    } else if (m.primary || !found.primary) {
      found.primary = area;
    }
  }
  return found;
}

// The extent of the active CRTCs: the desktop without any monitor of ours.
std::optional<Size> desktopExtent(xcb_connection_t* c, xcb_window_t root) {
  auto resources =
      waitReply(c, xcb_randr_get_screen_resources_current_reply, xcb_randr_get_screen_resources_current(c, root));
  if (!resources) return std::nullopt;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
  std::vector<xcb_randr_get_crtc_info_cookie_t> cookies;
  for (int i = 0; i < count; ++i) cookies.push_back(xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp));
  Size extent;
  bool any = false;
  for (auto cookie : cookies) {
    auto info = waitReply(c, xcb_randr_get_crtc_info_reply, cookie);
    if (!info || info->mode == XCB_NONE) continue;
    any = true;
    extent.width = std::max(extent.width, info->x + info->width);
    extent.height = std::max(extent.height, info->y + info->height);
  }
  if (!any) return std::nullopt;
  return extent;
}

// Every top-level window whose centre lies on `from` goes to the same place on `to`, kept inside it.
void moveWindows(xcb_connection_t* c, xcb_window_t root, const Area& from, const Area& to) {
  auto tree = waitReply(c, xcb_query_tree_reply, xcb_query_tree(c, root));
  if (!tree) return;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_geometry_cookie_t> cookies;
  for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_geometry(c, children[i]));
  for (int i = 0; i < count; ++i) {
    auto geometry = waitReply(c, xcb_get_geometry_reply, cookies[static_cast<std::size_t>(i)]);
    if (!geometry || !from.holds(geometry->x + geometry->width / 2, geometry->y + geometry->height / 2)) continue;
    const int x = to.x + std::clamp(geometry->x - from.x, 0, std::max(0, to.width - geometry->width));
    const int y = to.y + std::clamp(geometry->y - from.y, 0, std::max(0, to.height - geometry->height));
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(c, children[i], XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  }
  xcb_flush(c);
}

// Windows back, monitor gone, framebuffer shrunk to the screens. False when there was no monitor of ours.
bool takeDown(const XcbConnection& x, xcb_atom_t name) {
  xcb_connection_t* c = x.get();
  const auto monitors = readMonitors(c, x.root(), name);
  if (!monitors.ours) return false;
  if (monitors.primary) moveWindows(c, x.root(), *monitors.ours, *monitors.primary);
  deleteMonitor(c, x.root(), name);
  const auto extent = desktopExtent(c, x.root());
  const auto now = framebuffer(c, x.root());
  if (extent && now && (extent->width != now->width || extent->height != now->height)) setFramebuffer(x, *extent);
  x.flush();
  return true;
}

// The desktop (the active CRTCs, whatever monitor of ours there is) and the largest framebuffer the
// server allows: a display goes right of the one, within the other.
struct Room {
  Size desktop;
  Size largest;

  // The framebuffer that shows the desktop and a display of width x height beside it, when there is room.
  std::optional<Size> holding(int width, int height) const {
    const Size wanted{desktop.width + width, std::max(desktop.height, height)};
    if (wanted.width > largest.width || wanted.height > largest.height) return std::nullopt;
    return wanted;
  }
};

std::optional<Room> readRoom(xcb_connection_t* c, xcb_window_t root) {
  // Asked first and answered while the CRTCs are read.
  const auto range = xcb_randr_get_screen_size_range(c, root);
  const auto desktop = desktopExtent(c, root);
  auto largest = waitReply(c, xcb_randr_get_screen_size_range_reply, range);
  if (!largest || !desktop) return std::nullopt;
  return Room{*desktop, {largest->max_width, largest->max_height}};
}

// Puts our monitor at width x height beside the desktop, growing the framebuffer as needed; on any error
// the monitor and framebuffer are put back as they were.
bool place(const XcbConnection& x, xcb_atom_t name, int width, int height) {
  xcb_connection_t* c = x.get();
  const auto room = readRoom(c, x.root());
  const auto before = framebuffer(c, x.root());
  if (!room || !before) return false;
  const auto wanted = room->holding(width, height);
  if (!wanted) return false;
  const auto previous = readMonitors(c, x.root(), name).ours;

  if (previous) deleteMonitor(c, x.root(), name);
  if (setFramebuffer(x, *wanted) && setMonitor(c, x.root(), name, {room->desktop.width, 0, width, height})) {
    x.flush();
    return true;
  }
  deleteMonitor(c, x.root(), name);  // a half-made one, if any
  if (previous) setMonitor(c, x.root(), name, *previous);
  setFramebuffer(x, *before);
  x.flush();
  return false;
}

class X11WorkspaceScreen final : public workspace::WorkspaceScreen {
 public:
  X11WorkspaceScreen(std::shared_ptr<XcbConnection> x, xcb_atom_t name) : x_(std::move(x)), name_(name) {}
  ~X11WorkspaceScreen() override {
    if (x_->alive()) takeDown(*x_, name_);
  }

  std::uint32_t displayID() const override { return x_->alive() ? name_ : 0; }

  // X has no scaled modes: the check is that the monitor still shows the asked size, and it is put back
  // at that size when it does not.
  void selectHiDPI(std::uint32_t width, std::uint32_t height) override {
    if (!x_->alive()) return;
    const auto ours = readMonitors(x_->get(), x_->root(), name_).ours;
    if (ours && ours->width == static_cast<int>(width) && ours->height == static_cast<int>(height)) return;
    place(*x_, name_, static_cast<int>(width), static_cast<int>(height));
  }

  // A monitor has no refresh rate of its own: the rate only has to be within the limits.
  bool resize(std::uint32_t width, std::uint32_t height, std::uint32_t frameRate) override {
    if (!workspace::withinDisplayLimits(width, height, frameRate) || !x_->alive()) return false;
    return place(*x_, name_, static_cast<int>(width), static_cast<int>(height));
  }

 private:
  std::shared_ptr<XcbConnection> x_;
  xcb_atom_t name_;
};

}  // namespace

X11VirtualDisplays::X11VirtualDisplays(std::shared_ptr<XcbConnection> x) : x_(std::move(x)) {}

bool X11VirtualDisplays::supported() {
  if (!x_->alive() || !hasMonitors(x_->get())) return false;
  // Measured from the CRTCs and not from the framebuffer, which our own monitor widens.
  const auto room = readRoom(x_->get(), x_->root());
  constexpr auto kSmallest = static_cast<int>(workspace::kMinWorkspaceSide);
  return room && room->holding(kSmallest, kSmallest).has_value();
}

std::unique_ptr<workspace::WorkspaceScreen> X11VirtualDisplays::create(std::uint32_t width, std::uint32_t height,
                                                                       std::uint32_t frameRate) {
  if (!workspace::withinDisplayLimits(width, height, frameRate) || !supported()) return nullptr;
  const xcb_atom_t name = monitorAtom(x_->get());
  if (name == XCB_ATOM_NONE) return nullptr;
  // Another instance of ours may be showing it: never take a monitor over.
  if (readMonitors(x_->get(), x_->root(), name).ours) return nullptr;
  if (!place(*x_, name, static_cast<int>(width), static_cast<int>(height))) return nullptr;
  return std::make_unique<X11WorkspaceScreen>(x_, name);
}

bool removeLeftoverWorkspace(const std::shared_ptr<XcbConnection>& x) {
  if (!x->alive() || !hasMonitors(x->get())) return false;
  bool removed = false;
  for (const auto name : {kWorkspaceMonitorName, kOldWorkspaceMonitorName}) {
    const xcb_atom_t atom = monitorAtom(x->get(), name);
    removed = (atom != XCB_ATOM_NONE && takeDown(*x, atom)) || removed;
  }
  return removed;
}

}  // namespace velorine::platform::x11
