#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "control/geometry.h"
#include "server/server_concern.h"
#include "server/server_context.h"

namespace velorine::workspace {
class WindowArranger;
}

namespace velorine::server {

// Fitting the front window to the phone's screen ("fitWindow"), and putting a fitted window back.
//
// Will own: the fit itself through the window arranger (on the main thread, asked with the server's hop),
// the fitted window's frame while one is fitted, the timer that follows it, and the `windowFit` messages
// that tell the phone where it is. Until fitting is built, nothing is ever fitted: a restore only answers.
//
// Server queue, like every concern. A window is put back when the client leaves, when the shared target
// changes and before a dock press brings another application forward.
class WindowFit final : public ServerConcern {
 public:
  WindowFit(ServerContext& server, std::shared_ptr<workspace::WindowArranger> windows);

  void handleFitWindow(bool enabled, double width, double height);
  bool fitted() const { return frame_.has_value(); }
  // Puts a fitted window back (logged, the arranger asked on the main thread); with `notify`, tells the
  // phone that no window is fitted, with `message` if given, whether one was or not.
  void restore(bool notify, std::optional<std::string> message);

  void clientLeft() override;
  void serverStopped() override {}

 private:
  void sendWindowFit(const std::optional<control::Rect>& frame, std::optional<std::string> app,
                     std::optional<std::string> message);

  ServerContext& server_;
  const std::shared_ptr<workspace::WindowArranger> windows_;  // optional
  std::optional<control::Rect> frame_;  // the window fitted to the phone, while one is
  std::optional<base::Timer> timer_;
};

}  // namespace velorine::server
