/*
 * Asks the X server which process owns which client, and turns raw property replies into titles,
 * class names and window types. The process lookups and the atom interning do their own round
 * trips; the property readers only parse replies the caller already holds. Those parse through two
 * helpers that turn a null or wrongly formatted reply into an empty view, so a missing property
 * ends as an empty string, no type or false. The atoms must be interned before types or states can
 * be recognised.
 */
#include "platform/x11/x11_clients.h"

#include <xcb/res.h>

#include <algorithm>
#include <span>

#include "platform/x11/xcb_reply.h"

namespace velorine::platform::x11 {
namespace {

// The process named in one client id value, when it is a local client's process id.
std::optional<std::int32_t> localPid(const xcb_res_client_id_value_t* value) {
  if (value->spec.mask != XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID || value->length < 4) return std::nullopt;
  return static_cast<std::int32_t>(*xcb_res_client_id_value_value(value));
}

// The view points into the reply and need not be null-terminated, so it must not outlive the
// reply.
std::string_view textOf(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(reply)),
          static_cast<std::size_t>(xcb_get_property_value_length(reply))};
}

// The value length is in bytes and atoms take four each, so 12 bytes give 3 atoms. The view
// borrows from the reply.
std::span<const xcb_atom_t> atomsOf(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 32 || reply->type != XCB_ATOM_ATOM) return {};
  return {static_cast<const xcb_atom_t*>(xcb_get_property_value(reply)),
          static_cast<std::size_t>(xcb_get_property_value_length(reply)) / 4};
}

// The size comes from WindowTypeAtoms::types, and internWindowTypeAtoms pairs the two arrays by
// index. Types mapped to other still matter: typeOf stops at them, so a list of UTILITY then
// NORMAL gives other, not normal.
constexpr std::array<std::pair<std::string_view, WindowType>, std::tuple_size_v<decltype(WindowTypeAtoms::types)>>
    kWindowTypes{{
        {"_NET_WM_WINDOW_TYPE_NORMAL", WindowType::normal},
        {"_NET_WM_WINDOW_TYPE_DIALOG", WindowType::dialog},
        {"_NET_WM_WINDOW_TYPE_DOCK", WindowType::dock},
        {"_NET_WM_WINDOW_TYPE_DESKTOP", WindowType::desktop},
        {"_NET_WM_WINDOW_TYPE_TOOLBAR", WindowType::other},
        {"_NET_WM_WINDOW_TYPE_MENU", WindowType::other},
        {"_NET_WM_WINDOW_TYPE_UTILITY", WindowType::other},
        {"_NET_WM_WINDOW_TYPE_SPLASH", WindowType::other},
        {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", WindowType::other},
        {"_NET_WM_WINDOW_TYPE_POPUP_MENU", WindowType::other},
        {"_NET_WM_WINDOW_TYPE_TOOLTIP", WindowType::other},
        {"_NET_WM_WINDOW_TYPE_NOTIFICATION", WindowType::other},
        {"_NET_WM_WINDOW_TYPE_COMBO", WindowType::other},
        {"_NET_WM_WINDOW_TYPE_DND", WindowType::other},
    }};

}  // namespace

std::optional<X11Error> clientProcessesUnavailable(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
  if (res != nullptr && res->present) return std::nullopt;
  return X11Error::extension("the X server has no X-Resource extension, so windows cannot be told by process");
}

std::optional<std::unordered_map<std::uint32_t, std::int32_t>> clientProcesses(xcb_connection_t* c) {
  // Client 0 stands for all clients, which lets one request cover them.
  xcb_res_client_id_spec_t every{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto reply = waitReply(c, xcb_res_query_client_ids_reply, xcb_res_query_client_ids(c, 1, &every));
  if (!reply) return std::nullopt;
  std::unordered_map<std::uint32_t, std::int32_t> pids;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    // Keyed by the masked id, so a window id masked the same way finds its maker's process.
    if (const auto pid = localPid(it.data)) pids[resourceBase(c, it.data->spec.client)] = *pid;
  }
  return pids;
}

std::optional<std::int32_t> processOf(xcb_connection_t* c, xcb_window_t window) {
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto reply = waitReply(c, xcb_res_query_client_ids_reply, xcb_res_query_client_ids(c, 1, &spec));
  if (!reply) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if (const auto pid = localPid(it.data)) return pid;
  }
  return std::nullopt;
}

std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned matters: as a signed char, bytes from 0x80 up would be negative and pass as ASCII.
  // 0xE9 becomes 0xC3 0xA9.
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

std::string windowTitle(const xcb_get_property_reply_t* netWmName, const xcb_get_property_reply_t* wmName) {
  if (const auto name = textOf(netWmName); !name.empty()) return std::string(name);
  const auto fallback = textOf(wmName);
  // WM_NAME is a STRING (Latin-1) as a rule; clients that write UTF8_STRING or compound text there mostly
  // write plain ASCII or UTF-8, kept as it is.
  if (wmName != nullptr && wmName->type == XCB_ATOM_STRING) return latin1ToUtf8(fallback);
  return std::string(fallback);
}

// The value holds two null-terminated strings: for "xterm\0XTerm\0" the split is at 5, and the
// rest is cut at its own null to XTerm. Without a null the whole text is the instance and the
// class stays empty.
WindowClass windowClass(const xcb_get_property_reply_t* wmClass) {
  const auto text = textOf(wmClass);
  WindowClass parts;
  const auto split = text.find('\0');
  parts.instance = std::string(text.substr(0, split));
  if (split != std::string_view::npos) {
    const auto rest = text.substr(split + 1);
    parts.className = std::string(rest.substr(0, rest.find('\0')));
  }
  return parts;
}

WindowType WindowTypeAtoms::typeOf(const xcb_get_property_reply_t* windowTypes) const {
  // The client's order decides, not the table's; atoms that are not in the table are passed over.
  for (const xcb_atom_t named : atomsOf(windowTypes)) {
    const auto known = std::find_if(types.begin(), types.end(), [&](const auto& type) { return type.first == named; });
    if (known != types.end()) return known->second;
  }
  return WindowType::none;
}

bool WindowTypeAtoms::skipsTaskbar(const xcb_get_property_reply_t* states) const {
  const auto named = atomsOf(states);
  return std::find(named.begin(), named.end(), skipTaskbar) != named.end();
}

std::optional<WindowTypeAtoms> internWindowTypeAtoms(xcb_connection_t* c) {
  const auto intern = [c](std::string_view name) {
    // The 0 has the server create an atom that does not exist yet, so a name nobody has used still
    // gets a value.
    return xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
  };
  const auto windowType = intern("_NET_WM_WINDOW_TYPE");
  const auto state = intern("_NET_WM_STATE");
  const auto skipTaskbar = intern("_NET_WM_STATE_SKIP_TASKBAR");
  std::array<xcb_intern_atom_cookie_t, kWindowTypes.size()> types{};
  for (std::size_t i = 0; i < types.size(); ++i) types[i] = intern(kWindowTypes[i].first);
  // Every reply is awaited, so that none is left behind when one is missing.
  bool answered = true;
  const auto atom = [&](xcb_intern_atom_cookie_t cookie) {
    auto reply = waitReply(c, xcb_intern_atom_reply, cookie);
    answered = answered && reply != nullptr;
    return reply ? reply->atom : XCB_ATOM_NONE;
  };
  WindowTypeAtoms atoms;
  atoms.windowType = atom(windowType);
  atoms.state = atom(state);
  atoms.skipTaskbar = atom(skipTaskbar);
  for (std::size_t i = 0; i < types.size(); ++i) atoms.types[i] = {atom(types[i]), kWindowTypes[i].second};
  // One missing reply discards the whole set, so a caller is not handed XCB_ATOM_NONE in place of
  // an atom.
  if (!answered) return std::nullopt;
  return atoms;
}

}  // namespace velorine::platform::x11
