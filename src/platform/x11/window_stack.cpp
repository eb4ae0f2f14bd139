/*
 * Keeps a snapshot of the root window's children, bottom to top, and marks those that this process
 * made. A refresh loads the client table if it has none yet, lists the children, reads their
 * attributes and geometry in a batch, and sends only ids without a stored verdict through the
 * subtree walk. The client table and the verdicts outlive a refresh, while the window list is
 * rebuilt by it. Between refreshes, configure events can update an entry of ours, with request
 * sequence numbers deciding whether the event or the stored geometry is newer.
 */
#include "platform/x11/window_stack.h"

#include <xcb/res.h>

#include <algorithm>

#include "platform/x11/x11_clients.h"
#include "platform/x11/xcb_reply.h"

namespace velorine::platform::x11 {
namespace {

// Counts the top-level itself: rounds 0 to 3 test the window, its children, its grandchildren and
// its great-grandchildren.
constexpr int kOwnershipDepth = 4;

}  // namespace

// Right and bottom edges are exclusive, so boxes that only touch give the all-zero box. {0, 0, 10,
// 10} with {6, 4, 10, 10} has edges 6, 4, 10, 10 and gives {6, 4, 4, 6}.
Box Box::intersect(const Box& other) const {
  const int left = std::max(x, other.x);
  const int top = std::max(y, other.y);
  const int right = std::min(x + width, other.x + other.width);
  const int bottom = std::min(y + height, other.y + other.height);
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

WindowStack::WindowStack(xcb_connection_t* connection, xcb_window_t root)
    : c_(connection),
      root_(root),
      mask_(xcb_get_setup(connection)->resource_id_mask),
      ourBase_(xcb_get_setup(connection)->resource_id_base) {}

bool WindowStack::readClients() {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c_, &xcb_res_id);
  if (!extension || !extension->present) {
    error_ = X11Error::extension("the X server has no X-Resource extension, so this program's windows cannot be found");
    return false;
  }
  auto pids = clientProcesses(c_);
  if (!pids) {
    error_ = X11Error::request("the X server did not name its clients' processes");
    return false;
  }
  // Emptied only once an answer is in hand, so a failed request leaves the former table usable.
  clientPids_.clear();
  for (const auto& [base, pid] : *pids) clientPids_[base] = static_cast<std::uint32_t>(pid);
  const auto ours = clientPids_.find(ourBase_);
  if (ours == clientPids_.end()) {
    error_ = X11Error::request("the X server does not know this program's process, so its windows cannot be found");
    return false;
  }
  // Comparing processes instead of resource bases lets windows made over another connection of
  // this process count as ours.
  ourPid_ = ours->second;
  clientsRead_ = true;
  return true;
}

// Stores a verdict for each given window: true as soon as a frontier holds a window of our
// process, false when the subtree runs out or the depth limit is reached.
void WindowStack::decideOwnership(const std::vector<xcb_window_t>& unknown) {
  // Walk every unknown top-level's subtree a level at a time, one round trip per level for all of them.
  struct Walk {
    xcb_window_t top;
    std::vector<xcb_window_t> frontier;
  };
  std::vector<Walk> walks;
  for (xcb_window_t window : unknown) walks.push_back({window, {window}});
  bool clientsFresh = false;
  for (int level = 0; level < kOwnershipDepth && !walks.empty(); ++level) {
    // A window of a client that connected after the last look at the clients: look again, once.
    const auto known = [&](xcb_window_t w) { return clientPids_.contains(baseOf(w)); };
    const bool anyUnknown = std::any_of(walks.begin(), walks.end(), [&](const Walk& walk) {
      return std::any_of(walk.frontier.begin(), walk.frontier.end(), [&](xcb_window_t w) { return !known(w); });
    });
    if (anyUnknown && !clientsFresh) {
      clientsFresh = true;
      readClients();  // a failure keeps the old list; a client that is gone owns nothing here
    }
    std::vector<Walk> next;
    std::vector<std::vector<xcb_query_tree_cookie_t>> cookies;
    for (Walk& walk : walks) {
      const bool ours = std::any_of(walk.frontier.begin(), walk.frontier.end(), [&](xcb_window_t w) {
        const auto it = clientPids_.find(baseOf(w));
        return it != clientPids_.end() && it->second == ourPid_;
      });
      if (ours) {
        ownership_[walk.top] = true;
        continue;
      }
      // Requests for the whole level go out before a reply is awaited. cookies[i] must stay paired
      // with next[i], so a walk already settled adds to neither.
      std::vector<xcb_query_tree_cookie_t> asked;
      for (xcb_window_t w : walk.frontier) asked.push_back(xcb_query_tree(c_, w));
      cookies.push_back(std::move(asked));
      next.push_back({walk.top, {}});
    }
    for (std::size_t i = 0; i < next.size(); ++i) {
      for (auto cookie : cookies[i]) {
        auto tree = waitReply(c_, xcb_query_tree_reply, cookie);
        if (!tree) continue;  // destroyed meanwhile
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        next[i].frontier.insert(next[i].frontier.end(), children, children + xcb_query_tree_children_length(tree.get()));
      }
    }
    walks.clear();
    for (Walk& walk : next) {
      if (walk.frontier.empty()) {
        ownership_[walk.top] = false;
      } else {
        walks.push_back(std::move(walk));
      }
    }
  }
  for (const Walk& walk : walks) ownership_[walk.top] = false;  // nothing of ours within reach
}

bool WindowStack::refresh() {
  windows_.clear();
  if (!clientsRead_ && !readClients()) return false;
  auto tree = waitReply(c_, xcb_query_tree_reply, xcb_query_tree(c_, root_));
  if (!tree) {
    error_ = X11Error::request("the X server did not list its windows");
    return false;
  }
  std::vector<xcb_window_t> children(xcb_query_tree_children(tree.get()),
                                     xcb_query_tree_children(tree.get()) + xcb_query_tree_children_length(tree.get()));
  // With nothing left out this is XCB_NONE, which is no window's id, so nothing is erased.
  std::erase(children, leftOut_);

  std::vector<xcb_get_window_attributes_cookie_t> attributes;
  std::vector<xcb_get_geometry_cookie_t> geometries;
  for (const xcb_window_t child : children) {
    attributes.push_back(xcb_get_window_attributes(c_, child));
    geometries.push_back(xcb_get_geometry(c_, child));
  }
  std::unordered_map<xcb_window_t, bool> kept;
  std::vector<xcb_window_t> unknown;
  for (std::size_t i = 0; i < children.size(); ++i) {
    auto a = waitReply(c_, xcb_get_window_attributes_reply, attributes[i]);
    auto g = waitReply(c_, xcb_get_geometry_reply, geometries[i]);
    if (!a || !g) continue;  // destroyed meanwhile
    TopLevel window;
    window.id = children[i];
    window.border = g->border_width;
    // X reports the size without the border but the position of the border's outer corner, so only
    // the size grows: width 800 with border 2 gives 804.
    window.outer = {g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
    window.depth = g->depth;
    window.visual = a->visual;
    window.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
    window.inputOutput = a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
    window.readAt = geometries[i].sequence;
    windows_.push_back(window);
    if (const auto it = ownership_.find(window.id); it != ownership_.end()) {
      kept.insert(*it);
    } else {
      unknown.push_back(window.id);
    }
  }
  ownership_ = std::move(kept);  // windows that are gone are forgotten
  if (!unknown.empty()) decideOwnership(unknown);
  // Each listed window has its verdict by now, either kept or just decided, so the lookup adds no
  // entry.
  for (TopLevel& window : windows_) window.ours = ownership_[window.id];
  error_ = {};
  return true;
}

std::optional<Box> WindowStack::followOurs(const xcb_configure_notify_event_t& event, std::uint32_t sequence) {
  const auto window = std::find_if(windows_.begin(), windows_.end(), [&](const TopLevel& w) { return w.id == event.window; });
  if (window == windows_.end() || !window->ours) return std::nullopt;
  const Box box{event.x, event.y, event.width + 2 * event.border_width, event.height + 2 * event.border_width};
  // An event is newer than a reply when the server sent it after answering that request.
  if (static_cast<std::int32_t>(sequence - window->readAt) >= 0) {
    // The signed difference holds across wraparound: sequence 5 against 0xFFFFFFFE gives 7 and is
    // taken, while 90 against 100 gives -10 and leaves the stored place alone. The box is returned
    // in both cases.
    window->outer = box;
    window->border = event.border_width;
    window->readAt = sequence;
  }
  return box;
}

}  // namespace velorine::platform::x11
