#include "platform/x11_input/x11_curtain_stack.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"

namespace velorine::platform {

using x11::XcbReply;
using Clock = std::chrono::steady_clock;

struct X11CurtainStack::Keeper {
  std::unique_ptr<x11::XcbConnection> x;
  base::UniqueFd wake;  // eventfd: a new list, or the end
  std::thread thread;
  std::atomic<std::uint64_t> raises{0};

  std::mutex mutex;  // guards the next two
  std::optional<std::vector<xcb_window_t>> handed;  // the newest list from `keep`, not taken yet
  bool ending = false;

  // The thread's own.
  std::vector<xcb_window_t> kept;
  std::set<xcb_window_t> blackened;        // kept windows whose background is black already
  std::deque<Clock::time_point> recent;    // the raises of the last kRaiseWindow, oldest first

  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
  }

  // Takes the newest list; false when the object is going.
  bool takeHanded(bool& changed) {
    std::lock_guard lock(mutex);
    if (ending) return false;
    if (handed) {
      kept = std::move(*handed);
      handed.reset();
      changed = true;
    }
    return true;
  }

  void listen(bool on) {
    const std::uint32_t mask = on ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY : 0;
    xcb_change_window_attributes(x->get(), x->root(), XCB_CW_EVENT_MASK, &mask);
    std::erase_if(blackened, [&](xcb_window_t w) { return std::find(kept.begin(), kept.end(), w) == kept.end(); });
    x->flush();
  }

  bool isKept(xcb_window_t window) const { return std::find(kept.begin(), kept.end(), window) != kept.end(); }

  // Reads the stacking order and raises our windows when another lies above one of them; true when it did.
  bool restack() {
    xcb_connection_t* c = x->get();
    auto tree = x11::waitReply(c, xcb_query_tree_reply, xcb_query_tree(c, x->root()));
    if (!tree) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    bool ours = false;
    bool covered = false;
    // Bottom to top: any other window after one of ours lies above it.
    for (int i = 0; i < count; ++i) {
      if (isKept(children[i])) {
        ours = true;
        // Known to the server by now. Black where an exposure uncovers it, until its owner paints.
        if (blackened.insert(children[i]).second) {
          const std::uint32_t black = x->screen().black_pixel;
          xcb_change_window_attributes(c, children[i], XCB_CW_BACK_PIXEL, &black);
        }
      } else if (ours) {
        covered = true;
      }
    }
    if (covered) {
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      for (const xcb_window_t window : kept) xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      raises.fetch_add(1);
    }
    x->flush();
    return covered;
  }

  void run() {
    xcb_connection_t* c = x->get();
    bool look = false;  // another window may have come above ours
    for (;;) {
      while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
        // Errors (a window of ours the server does not know yet) are nothing to act on.
        switch (event->response_type & 0x7F) {
          case XCB_MAP_NOTIFY:
          case XCB_CONFIGURE_NOTIFY:
          case XCB_CIRCULATE_NOTIFY:
            look = true;
            break;
          default:
            break;
        }
      }
      if (!x->alive()) return;
      bool changed = false;
      if (!takeHanded(changed)) return;
      if (changed) {
        listen(!kept.empty());
        look = true;
      }

      int timeout = -1;
      if (look && !kept.empty()) {
        const auto now = Clock::now();
        while (!recent.empty() && now - recent.front() >= kRaiseWindow) recent.pop_front();
        if (recent.size() < static_cast<std::size_t>(kRaisesPerSecond)) {
          look = false;
          if (restack()) recent.push_back(now);
          // Events that came in with the reply wait in XCB's queue, not on the socket: read them first.
          continue;
        }
        // A fight: the other window stays on top until the oldest raise is a second old.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(recent.front() + kRaiseWindow - now);
        timeout = static_cast<int>(std::max<std::int64_t>(wait.count(), 1));
      } else {
        look = false;
      }

      pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wake.get(), &count, sizeof count);
      }
    }
  }
};

base::Expected<std::unique_ptr<X11CurtainStack>, x11::X11Error> X11CurtainStack::open(const std::string& display) {
  auto connection = x11::XcbConnection::open(display);
  if (!connection) return base::Unexpected{std::move(connection.error())};
  auto keeper = std::make_unique<Keeper>();
  keeper->x = std::move(connection).value();
  keeper->wake = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!keeper->wake) return base::Unexpected{x11::X11Error::local("cannot make an eventfd")};
  keeper->thread = std::thread([k = keeper.get()] { k->run(); });
  return std::unique_ptr<X11CurtainStack>(new X11CurtainStack(std::move(keeper)));
}

X11CurtainStack::X11CurtainStack(std::unique_ptr<Keeper> keeper) : keeper_(std::move(keeper)) {}

X11CurtainStack::~X11CurtainStack() {
  {
    std::lock_guard lock(keeper_->mutex);
    keeper_->ending = true;
  }
  keeper_->signal();
  keeper_->thread.join();
}

void X11CurtainStack::keep(std::vector<std::uint32_t> windows) {
  {
    std::lock_guard lock(keeper_->mutex);
    keeper_->handed = std::vector<xcb_window_t>(windows.begin(), windows.end());
  }
  keeper_->signal();
}

std::uint64_t X11CurtainStack::raises() const { return keeper_->raises.load(); }

}  // namespace velorine::platform
