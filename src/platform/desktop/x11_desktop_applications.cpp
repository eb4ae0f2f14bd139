#include "platform/desktop/x11_desktop_applications.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_map>

#include <xcb/res.h>

#include "platform/desktop/desktop_entries.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"

namespace velorine::platform {
namespace {

using x11::waitReply;
using x11::XcbReply;

enum Atom : std::size_t { clientList, clientListStacking, activeWindow, wmName, utf8String, atomCount };
constexpr std::array<std::string_view, atomCount> kAtomNames{"_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING",
                                                             "_NET_ACTIVE_WINDOW", "_NET_WM_NAME", "UTF8_STRING"};

// Latin-1 text (WM_NAME's encoding) as UTF-8.
std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

struct X11DesktopApplications::State {
  std::unique_ptr<x11::XcbConnection> x;
  xcb_connection_t* c = nullptr;
  std::array<xcb_atom_t, atomCount> atoms{};
  std::uint32_t idMask = 0;

  // The windows of each process at the last look at the running applications; the listing asks for them
  // right after.
  std::mutex mutex;
  std::map<std::int32_t, std::vector<control::WindowHandle>> windowsByProcess;

  std::vector<xcb_window_t> windowList(xcb_atom_t property) {
    auto reply = waitReply(c, xcb_get_property_reply,
                           xcb_get_property(c, 0, x->root(), property, XCB_ATOM_WINDOW, 0, 1 << 16));
    if (!reply || reply->format != 32 || reply->type != XCB_ATOM_WINDOW) return {};
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    return {windows, windows + xcb_get_property_value_length(reply.get()) / 4};
  }

  // The process of every local client, by the base of its resource ids; one request for all of them.
  std::unordered_map<std::uint32_t, std::int32_t> clientProcesses() {
    std::unordered_map<std::uint32_t, std::int32_t> pids;
    xcb_res_client_id_spec_t every{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto reply = waitReply(c, xcb_res_query_client_ids_reply, xcb_res_query_client_ids(c, 1, &every));
    if (!reply) return pids;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
      if (it.data->spec.mask != XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID || it.data->length < 4) continue;
      pids[it.data->spec.client & ~idMask] = static_cast<std::int32_t>(*xcb_res_client_id_value_value(it.data));
    }
    return pids;
  }

  std::optional<std::int32_t> processOf(xcb_window_t window) {
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto reply = waitReply(c, xcb_res_query_client_ids_reply, xcb_res_query_client_ids(c, 1, &spec));
    if (!reply) return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
      if (it.data->spec.mask == XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID && it.data->length >= 4) {
        return static_cast<std::int32_t>(*xcb_res_client_id_value_value(it.data));
      }
    }
    return std::nullopt;
  }

  std::string stringProperty(const XcbReply<xcb_get_property_reply_t>& reply) {
    if (!reply || reply->format != 8) return {};
    return {static_cast<const char*>(xcb_get_property_value(reply.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
  }

  bool activate(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atoms[activeWindow];
    event.data.data32[0] = 2;  // from a pager: a request of the user's, which window managers honour
    event.data.data32[1] = XCB_CURRENT_TIME;
    return x11::succeeded(c, xcb_send_event_checked(c, 0, x->root(),
                                                    XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                                    reinterpret_cast<const char*>(&event)));
  }
};

X11DesktopApplications::X11DesktopApplications(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11DesktopApplications::~X11DesktopApplications() = default;

base::Expected<std::unique_ptr<X11DesktopApplications>, x11::X11Error> X11DesktopApplications::open(
    const std::string& display) {
  auto connection = x11::XcbConnection::open(display);
  if (!connection) return base::Unexpected{connection.error()};
  auto state = std::make_unique<State>();
  state->x = std::move(connection).value();
  state->c = state->x->get();
  state->idMask = xcb_get_setup(state->c)->resource_id_mask;
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(state->c, &xcb_res_id);
  if (!res || !res->present) {
    return base::Unexpected{x11::X11Error::extension("the X server has no X-Resource extension, so windows cannot be told by process")};
  }
  std::array<xcb_intern_atom_cookie_t, atomCount> cookies{};
  for (std::size_t i = 0; i < atomCount; ++i) {
    cookies[i] = xcb_intern_atom(state->c, 0, static_cast<std::uint16_t>(kAtomNames[i].size()), kAtomNames[i].data());
  }
  for (std::size_t i = 0; i < atomCount; ++i) {
    auto reply = waitReply(state->c, xcb_intern_atom_reply, cookies[i]);
    if (!reply) return base::Unexpected{x11::X11Error::request("the X server did not answer")};
    state->atoms[i] = reply->atom;
  }
  return std::unique_ptr<X11DesktopApplications>(new X11DesktopApplications(std::move(state)));
}

std::vector<control::RunningApplication> X11DesktopApplications::runningApplications() {
  auto& s = *state_;
  const auto clients = s.windowList(s.atoms[clientList]);
  const auto pids = s.clientProcesses();
  // One round trip for every window's class.
  std::vector<xcb_get_property_cookie_t> classes;
  classes.reserve(clients.size());
  for (const xcb_window_t window : clients) {
    classes.push_back(xcb_get_property(s.c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256));
  }
  const desktop_entries::Index entries;
  std::vector<control::RunningApplication> apps;
  std::map<std::int32_t, std::vector<control::WindowHandle>> windows;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto wmClass = s.stringProperty(waitReply(s.c, xcb_get_property_reply, classes[i]));
    const auto pid = pids.find(clients[i] & ~s.idMask);
    // A window of another machine's client has no process here to stand for.
    if (pid == pids.end() || pid->second <= 0) continue;
    auto& list = windows[pid->second];
    list.push_back({clients[i]});
    if (list.size() > 1) continue;
    desktop_entries::WindowClues clues{pid->second, {}, {}};
    const auto split = wmClass.find('\0');
    clues.instance = wmClass.substr(0, split);
    if (split != std::string::npos) clues.className = wmClass.substr(split + 1, wmClass.find('\0', split + 1) - split - 1);
    if (auto matched = entries.match(clues)) {
      apps.push_back(std::move(*matched));
    } else {
      apps.push_back({pid->second, std::nullopt, clues.className});
    }
  }
  std::lock_guard lock(s.mutex);
  s.windowsByProcess = std::move(windows);
  return apps;
}

std::vector<control::WindowHandle> X11DesktopApplications::windows(const control::RunningApplication& app) {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->windowsByProcess.find(app.processID);
  return found == state_->windowsByProcess.end() ? std::vector<control::WindowHandle>{} : found->second;
}

std::optional<std::string> X11DesktopApplications::title(control::WindowHandle window) {
  auto& s = *state_;
  auto utf8 = xcb_get_property(s.c, 0, window.id, s.atoms[wmName], s.atoms[utf8String], 0, 1024);
  auto latin1 = xcb_get_property(s.c, 0, window.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 1024);
  auto name = s.stringProperty(waitReply(s.c, xcb_get_property_reply, utf8));
  auto fallback = latin1ToUtf8(s.stringProperty(waitReply(s.c, xcb_get_property_reply, latin1)));
  if (!name.empty()) return name;
  if (!fallback.empty()) return fallback;
  return std::nullopt;
}

bool X11DesktopApplications::isTerminated(const control::RunningApplication& app) {
  return app.processID <= 0 || (::kill(app.processID, 0) != 0 && errno == ESRCH);
}

bool X11DesktopApplications::bringToFront(const control::RunningApplication& app) {
  auto& s = *state_;
  const auto stacking = s.windowList(s.atoms[clientListStacking]);
  const auto pids = s.clientProcesses();
  // The application's topmost window stands for it.
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    const auto pid = pids.find(*it & ~s.idMask);
    if (pid != pids.end() && pid->second == app.processID) return s.activate(*it);
  }
  return false;
}

bool X11DesktopApplications::raise(control::WindowHandle window) {
  auto& s = *state_;
  const auto clients = s.windowList(s.atoms[clientList]);
  if (std::find(clients.begin(), clients.end(), window.id) == clients.end()) return false;
  return s.activate(window.id);
}

std::optional<std::int32_t> X11DesktopApplications::frontmostProcess() {
  auto& s = *state_;
  const auto active = s.windowList(s.atoms[activeWindow]);
  if (active.empty() || active.front() == XCB_WINDOW_NONE) return std::nullopt;
  return s.processOf(active.front());
}

control::DesktopApplications::LaunchResult X11DesktopApplications::launch(const std::string& bundleID) {
  return desktop_entries::launch(bundleID);
}

}  // namespace velorine::platform
