// Fitting the front window to the phone: putting a fitted window back and telling the phone where it is.
// Fitting itself comes with the window arranger; until a window is fitted, restoring only answers.

#include "server/window_fit.h"

#include <algorithm>
#include <utility>

#include "base/thread_affinity.h"
#include "workspace/window_arranger.h"

namespace velorine::server {

WindowFit::WindowFit(ServerContext& server, std::shared_ptr<workspace::WindowArranger> windows)
    : server_(server), windows_(std::move(windows)) {}

void WindowFit::handleFitWindow(bool /*enabled*/, double /*width*/, double /*height*/) {}

void WindowFit::clientLeft() { restore(false, std::nullopt); }

void WindowFit::restore(bool notify, std::optional<std::string> message) {
  base::assertOnQueue(server_.queue());
  if (timer_) timer_->cancel();
  timer_.reset();
  const bool wasFitted = std::exchange(frame_, std::nullopt).has_value();
  if (wasFitted && windows_) {
    server_.postToMain([windows = windows_] { windows->restoreFittedWindow(); });
    server_.log("Pencere eski boyutuna döndü.");
  }
  if (notify) sendWindowFit(std::nullopt, std::nullopt, std::move(message));
}

void WindowFit::sendWindowFit(const std::optional<control::Rect>& frame, std::optional<std::string> app,
                              std::optional<std::string> message) {
  base::assertOnQueue(server_.queue());
  const auto shared = server_.target();
  if (frame && shared && shared->bounds.width > 0 && shared->bounds.height > 0) {
    const control::Rect& bounds = shared->bounds;
    // The part of the window on the shared display; a window wholly off it is reported as it is.
    control::Rect area = *frame;
    const double left = std::max(frame->minX(), bounds.minX());
    const double top = std::max(frame->minY(), bounds.minY());
    const double right = std::min(frame->maxX(), bounds.maxX());
    const double bottom = std::min(frame->maxY(), bounds.maxY());
    if (left < right && top < bottom) area = {left, top, right - left, bottom - top};
    server_.sendToClient(protocol::server::WindowFit{true, (area.minX() - bounds.minX()) / bounds.width,
                                                     (area.minY() - bounds.minY()) / bounds.height,
                                                     area.width / bounds.width, area.height / bounds.height,
                                                     std::move(app), std::move(message)});
    return;
  }
  server_.sendToClient(protocol::server::WindowFit{false, 0, 0, 0, 0, std::move(app), std::move(message)});
}

}  // namespace velorine::server
