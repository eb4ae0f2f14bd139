/*
 * Reads the window manager's properties from the X server to tell which applications run and which
 * windows they have, and asks the window manager to bring windows forward. open interns the atoms
 * that the other methods rely on before an object exists. Requests about many windows are sent
 * together and awaited afterwards, which saves a round trip per window. runningApplications also
 * fills a table by process, guarded by a mutex, from which windows answers, so it has to run
 * first. Starting an application is left to desktop_entries.
 */
#include "platform/desktop/x11_desktop_applications.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/desktop/desktop_entries.h"
#include "platform/x11/x11_clients.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"

namespace velorine::platform {
namespace {

using x11::waitReply;

// The enumerators index both kAtomNames and State::atoms, so the names must stand in this same
// order, and atomCount must stay last because it is the size of both.
enum Atom : std::size_t { clientList, clientListStacking, activeWindow, wmName, atomCount };
constexpr std::array<std::string_view, atomCount> kAtomNames{
    "_NET_CLIENT_LIST",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_NAME",
};

}  // namespace

struct X11DesktopApplications::State {
  std::unique_ptr<x11::XcbConnection> x;
  // The handle inside `x`, kept at hand for the requests; it is valid only while `x` lives.
  xcb_connection_t* c = nullptr;
  std::array<xcb_atom_t, atomCount> atoms{};
  x11::WindowTypeAtoms types;

  // The windows of each process at the last look at the running applications; the listing asks for them
  // right after.
  std::mutex mutex;
  std::map<std::int32_t, std::vector<control::WindowHandle>> windowsByProcess;

  std::vector<xcb_window_t> windowList(xcb_atom_t property) {
    // The length is counted in 32-bit units, so at most 65536 windows are read.
    auto reply = waitReply(c, xcb_get_property_reply,
                           xcb_get_property(c, 0, x->root(), property, XCB_ATOM_WINDOW, 0, 1 << 16));
    // A property that is not set comes back with format 0 and no type, so it gives an empty list,
    // just as a failed request does.
    if (!reply || reply->format != 32 || reply->type != XCB_ATOM_WINDOW) return {};
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    // The value length is in bytes and a window id takes four: 12 bytes are 3 windows.
    return {windows, windows + xcb_get_property_value_length(reply.get()) / 4};
  }

  // The replies that tell whether a window is an application's own (see isApplicationWindow), asked for
  // every window before the first is awaited.
  struct KindCookies {
    xcb_get_property_cookie_t type;
    xcb_get_property_cookie_t state;
  };
  // Only sends the requests. The cookies must go to isApplicationWindow once, which collects their
  // replies.
  KindCookies askKind(xcb_window_t window) {
    return {xcb_get_property(c, 0, window, types.windowType, XCB_ATOM_ATOM, 0, 32),
            xcb_get_property(c, 0, window, types.state, XCB_ATOM_ATOM, 0, 32)};
  }

  // A window of the application itself (x11::isApplicationWindow); a window that is gone is not.
  bool isApplicationWindow(const KindCookies& cookies) {
    // Both replies are collected before either is tested, so that a failure of one does not leave
    // the other queued in the connection.
    const auto type = waitReply(c, xcb_get_property_reply, cookies.type);
    const auto state = waitReply(c, xcb_get_property_reply, cookies.state);
    if (!type || !state) return false;
    return x11::isApplicationWindow(types.typeOf(type.get()), types.skipsTaskbar(state.get()));
  }

  // The process of every local client, by the base of its resource ids; empty when the server did not say.
  std::unordered_map<std::uint32_t, std::int32_t> clientProcesses() {
    return x11::clientProcesses(c).value_or(std::unordered_map<std::uint32_t, std::int32_t>{});
  }

  // Activation is a client message to the root window, sent with the substructure masks under
  // which the window manager listens. The result tells whether the event could be sent, not
  // whether the window manager acted on it.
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
  if (auto missing = x11::clientProcessesUnavailable(state->c)) return base::Unexpected{std::move(*missing)};
  std::array<xcb_intern_atom_cookie_t, atomCount> cookies{};
  for (std::size_t i = 0; i < atomCount; ++i) {
    // The 0 makes the server create a name it does not know yet, so the atom is usable even if no
    // window manager has set such a property so far.
    cookies[i] = xcb_intern_atom(state->c, 0, static_cast<std::uint16_t>(kAtomNames[i].size()), kAtomNames[i].data());
  }
  auto types = x11::internWindowTypeAtoms(state->c);
  for (std::size_t i = 0; i < atomCount; ++i) {
    auto reply = waitReply(state->c, xcb_intern_atom_reply, cookies[i]);
    // Cookies may still be open here; their replies no longer matter, as `state` and the
    // connection object in it are destroyed on return.
    if (!reply) return base::Unexpected{x11::X11Error::request("the X server did not answer")};
    state->atoms[i] = reply->atom;
  }
  if (!types) return base::Unexpected{x11::X11Error::request("the X server did not answer")};
  state->types = *types;
  return std::unique_ptr<X11DesktopApplications>(new X11DesktopApplications(std::move(state)));
}

std::vector<control::RunningApplication> X11DesktopApplications::runningApplications() {
  auto& s = *state_;
  const auto clients = s.windowList(s.atoms[clientList]);
  const auto pids = s.clientProcesses();
  // One round trip for every window's class and kind.
  std::vector<xcb_get_property_cookie_t> classes;
  std::vector<State::KindCookies> kinds;
  classes.reserve(clients.size());
  kinds.reserve(clients.size());
  for (const xcb_window_t window : clients) {
    classes.push_back(xcb_get_property(s.c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256));
    kinds.push_back(s.askKind(window));
  }
  const desktop_entries::Index entries;
  std::vector<control::RunningApplication> apps;
  std::map<std::int32_t, std::vector<control::WindowHandle>> windows;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // Awaited before the kind is tested, so that the reply is also taken for a window that is then
    // skipped.
    const auto wmClass = x11::windowClass(waitReply(s.c, xcb_get_property_reply, classes[i]).get());
    // Panels, the desktop and the like stand for no application: a process with nothing else is not listed.
    if (!s.isApplicationWindow(kinds[i])) continue;
    const auto pid = pids.find(x11::resourceBase(s.c, clients[i]));
    // A window of another machine's client has no process here to stand for.
    if (pid == pids.end() || pid->second <= 0) continue;
    auto& list = windows[pid->second];
    list.push_back({clients[i]});
    // A process is listed once, described by its first window to get this far. If windows 7 and 8
    // belong to process 100, its list becomes {7, 8} while `apps` gains one element.
    if (list.size() > 1) continue;
    const desktop_entries::WindowClues clues{pid->second, wmClass.instance, wmClass.className};
    if (auto matched = entries.match(clues)) {
      apps.push_back(std::move(*matched));
    } else {
      // With no matching entry there is no id to give, and the window's class name stands in for
      // the application's name.
      apps.push_back({pid->second, std::nullopt, clues.className});
    }
  }
  // Taken only for the exchange of the table, so a concurrent call to windows does not wait for
  // the X requests above.
  std::lock_guard lock(s.mutex);
  s.windowsByProcess = std::move(windows);
  return apps;
}

std::vector<control::WindowHandle> X11DesktopApplications::windows(const control::RunningApplication& app) {
  // The list is copied out under the lock, because the next runningApplications replaces the
  // table. A process unknown at the last listing has no windows.
  std::lock_guard lock(state_->mutex);
  const auto found = state_->windowsByProcess.find(app.processID);
  return found == state_->windowsByProcess.end() ? std::vector<control::WindowHandle>{} : found->second;
}

std::optional<std::string> X11DesktopApplications::title(control::WindowHandle window) {
  auto& s = *state_;
  // Both titles are requested before either is awaited, so the fallback costs no second round
  // trip. The 1024 counts 32-bit units, which is up to 4096 bytes of each.
  auto utf8 = xcb_get_property(s.c, 0, window.id, s.atoms[wmName], XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
  auto legacy = xcb_get_property(s.c, 0, window.id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
  const auto name = waitReply(s.c, xcb_get_property_reply, utf8);
  const auto fallback = waitReply(s.c, xcb_get_property_reply, legacy);
  auto title = x11::windowTitle(name.get(), fallback.get());
  if (title.empty()) return std::nullopt;
  return title;
}

bool X11DesktopApplications::isTerminated(const control::RunningApplication& app) {
  // Signal 0 delivers nothing and only checks the process. Failing with EPERM means it exists but
  // belongs to another user, so only ESRCH counts as ended. Ids of 0 or less are kept from kill,
  // which would take them for process groups.
  return app.processID <= 0 || (::kill(app.processID, 0) != 0 && errno == ESRCH);
}

bool X11DesktopApplications::bringToFront(const control::RunningApplication& app) {
  auto& s = *state_;
  const auto stacking = s.windowList(s.atoms[clientListStacking]);
  const auto pids = s.clientProcesses();
  std::vector<xcb_window_t> own;
  for (const xcb_window_t window : stacking) {
    const auto pid = pids.find(x11::resourceBase(s.c, window));
    if (pid != pids.end() && pid->second == app.processID) own.push_back(window);
  }
  std::vector<State::KindCookies> kinds;
  kinds.reserve(own.size());
  for (const xcb_window_t window : own) kinds.push_back(s.askKind(window));
  // The application's topmost window of its own stands for it, not a panel it also shows.
  std::optional<xcb_window_t> topmost;
  for (std::size_t i = 0; i < own.size(); ++i) {
    // The stacking list runs from bottom to top, so the last match is the topmost. Going through
    // to the end also collects the replies for all the windows asked about.
    if (s.isApplicationWindow(kinds[i])) topmost = own[i];
  }
  return topmost && s.activate(*topmost);
}

bool X11DesktopApplications::raise(control::WindowHandle window) {
  auto& s = *state_;
  const auto clients = s.windowList(s.atoms[clientList]);
  // The handle may come from an earlier listing; a window that the window manager no longer lists
  // is refused.
  if (std::find(clients.begin(), clients.end(), window.id) == clients.end()) return false;
  return s.activate(window.id);
}

std::optional<std::int32_t> X11DesktopApplications::frontmostProcess() {
  auto& s = *state_;
  // This property has the same type as the window lists but holds a single window, so windowList
  // can read it. The value None means that no window is active.
  const auto active = s.windowList(s.atoms[activeWindow]);
  if (active.empty() || active.front() == XCB_WINDOW_NONE) return std::nullopt;
  return x11::processOf(s.c, active.front());
}

control::DesktopApplications::LaunchResult X11DesktopApplications::launch(const std::string& bundleID) {
  return desktop_entries::launch(bundleID);
}

}  // namespace velorine::platform
