#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/executor.h"
#include "streaming/display_inventory.h"

namespace velorine::platform::x11 {

class XcbConnection;

// The device pixel ratio that the X resource database gives the desktop: its "Xft.dpi" over 96, the value
// the toolkits scale their windows by. 1 when the resources say nothing usable, and never below 1.
double screenScaleFromResources(std::string_view resources);

// The displays of the X server as the host model lists them: its RandR monitors (readDisplays) and the
// screen's one scale, read from the root window's RESOURCE_MANAGER property.
//
// Threads. `list` is called on the main executor and answers there, in a task of its own. The reads are a
// few round trips on a connection of the inventory's own, made at the first listing and again after it
// broke (the server restarted).
class X11DisplayInventory final : public streaming::DisplayInventory {
 public:
  // `display` as XcbConnection::open takes it; empty means $DISPLAY.
  explicit X11DisplayInventory(std::shared_ptr<base::Executor> main, std::string display = {});
  ~X11DisplayInventory() override;

  void list(Completion done) override;
  // The active RandR monitors, read as `list` reads them.
  void connected(std::vector<std::uint32_t> ids, ConnectedCompletion done) override;

 private:
  struct State;
  const std::shared_ptr<base::Executor> main_;
  // Shared with the task that answers, which may run after the inventory is gone.
  const std::shared_ptr<State> state_;
};

}  // namespace velorine::platform::x11
