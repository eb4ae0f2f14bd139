/*
 * Answers questions about the displays of one X server over a single connection kept open between
 * calls. A listing or a check of ids is posted to the main executor, where the task works on the
 * shared State: monitors() makes sure there is a live connection and reads the RandR monitors over
 * it, then either the scale is parsed from the root window's resource text or the ids are matched.
 * Any read has to begin with monitors(), since that is what opens the connection.
 */
#include "platform/x11/x11_display_inventory.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "platform/x11/x11_display_list.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"

namespace velorine::platform::x11 {
namespace {

// The resource database's baseline: 96 dots per inch is a scale of 1.
constexpr double kBaseDpi = 96;
// RESOURCE_MANAGER is a few kilobytes on a desktop; more than this is not read.
constexpr std::uint32_t kMaxResourceWords = 64 * 1024;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The RESOURCE_MANAGER text of the root window (what xrdb loaded); empty when there is none.
std::string readResources(const XcbConnection& x) {
  xcb_connection_t* c = x.get();
  auto reply = waitReply(c, xcb_get_property_reply,
                         xcb_get_property(c, 0, x.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0,
                                          kMaxResourceWords));
  // A missing property comes back with format 0 and so gives an empty text, which the parser turns
  // into a scale of 1.
  if (!reply || reply->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

}  // namespace

double screenScaleFromResources(std::string_view resources) {
  constexpr std::string_view kKey = "Xft.dpi";
  double scale = 1;
  while (!resources.empty()) {
    const auto end = resources.find('\n');
    const std::string_view line = resources.substr(0, end);
    // The last line may lack a newline; emptying the view then ends the loop.
    resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);

    const auto colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != kKey) continue;
    const std::string_view value = trim(line.substr(colon + 1));
    double dpi = 0;
    const auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), dpi);
    // The last entry wins, as in the resource database itself.
    scale = 1;
    // The whole value must be a number, so 144 gives 1.5 while 144dpi gives 1. from_chars also
    // accepts inf and nan, hence the finiteness test.
    if (error == std::errc{} && rest == value.data() + value.size() && std::isfinite(dpi) && dpi > kBaseDpi) {
      scale = dpi / kBaseDpi;
    }
  }
  return scale;
}

struct X11DisplayInventory::State {
  std::string display;
  std::unique_ptr<XcbConnection> x;

  base::Expected<std::vector<streaming::DisplayDescription>, X11Error> monitors() {
    // A broken xcb connection never recovers, so it is dropped for a new one; if opening fails, x
    // stays null and the next call tries again.
    if (x && !x->alive()) x.reset();
    if (!x) {
      auto opened = XcbConnection::open(display);
      if (!opened) return base::Unexpected{std::move(opened.error())};
      x = std::move(*opened);
    }
    return readDisplays(*x);
  }

  Result read() {
    auto displays = monitors();
    if (!displays) return base::Unexpected{Error{std::move(displays.error().description)}};
    // x is set here because monitors() succeeded. Unreadable resources do not fail the listing.
    return Listing{std::move(*displays), screenScaleFromResources(readResources(*x))};
  }

  // Keeps the order and duplicates of ids; a failed read gives an empty list, just as when no id
  // matches.
  std::vector<std::uint32_t> connected(const std::vector<std::uint32_t>& ids) {
    std::vector<std::uint32_t> found;
    const auto displays = monitors();
    if (!displays) return found;
    for (const auto id : ids) {
      if (std::any_of(displays->begin(), displays->end(), [id](const auto& d) { return d.id == id; })) {
        found.push_back(id);
      }
    }
    return found;
  }
};

X11DisplayInventory::X11DisplayInventory(std::shared_ptr<base::Executor> main, std::string display)
    : main_(std::move(main)), state_(std::make_shared<State>()) {
  state_->display = std::move(display);
}

X11DisplayInventory::~X11DisplayInventory() = default;

void X11DisplayInventory::list(Completion done) {
  main_->post([state = state_, done = std::move(done)] { done(state->read()); });
}

void X11DisplayInventory::connected(std::vector<std::uint32_t> ids, ConnectedCompletion done) {
  main_->post([state = state_, ids = std::move(ids), done = std::move(done)] { done(state->connected(ids)); });
}

}  // namespace velorine::platform::x11
