#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/expected.h"
#include "platform/x11/x11_error.h"

namespace velorine::platform {

// Keeps the privacy curtain's windows above every other window of the screen for as long as it is given
// them: pop-ups mapped later (menus, tooltips, notifications: override-redirect windows the window manager
// never sees), windows raised by their program without a window manager, frames a window manager raises.
//
// A thread of the object's own, on a connection of its own, listens to the root's children (SubstructureNotify)
// while there are windows to keep. After a map, a restack or a circulation it drains what else is queued, so a
// burst costs one look, reads the stacking order (QueryTree) and, when any other window lies above one of ours,
// raises ours again (ConfigureWindow, stack mode Above): within about a millisecond of the server announcing the
// newcomer, well inside one frame interval. Our windows' background is set to black, so the part a raise
// uncovers is black at once, before their owner has redrawn it.
//
// Another client that raises itself whenever it is covered (a screen locker) would fight the raises without
// end: at most kRaisesPerSecond raises are made within any one second, and past that the other window stays
// on top until a second has passed since the oldest of them. Someone opening menus from the phone makes a
// few pop-ups a second, well inside that. The windows are left where they are when the keeping ends.
class X11CurtainStack {
 public:
  static constexpr int kRaisesPerSecond = 20;
  static constexpr std::chrono::seconds kRaiseWindow{1};

  // `display` as xcb_connect takes it (empty: $DISPLAY). The reason when there is no X server or no eventfd.
  static base::Expected<std::unique_ptr<X11CurtainStack>, x11::X11Error> open(const std::string& display);
  ~X11CurtainStack();
  X11CurtainStack(const X11CurtainStack&) = delete;
  X11CurtainStack& operator=(const X11CurtainStack&) = delete;

  // From now on keeps `windows` (X ids of children of the root, usually not yet mapped) above every other
  // window, in place of those kept before; an empty list keeps none and stops listening. Returns at once,
  // without a request to the X server: any thread. Ids the server does not know (yet) are skipped until they
  // appear.
  void keep(std::vector<std::uint32_t> windows);

  // How many times the windows were raised since `open` (tests).
  std::uint64_t raises() const;

 private:
  struct Keeper;
  explicit X11CurtainStack(std::unique_ptr<Keeper> keeper);
  std::unique_ptr<Keeper> keeper_;
};

}  // namespace velorine::platform
