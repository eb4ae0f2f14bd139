// Fitting the front window to the phone: putting a fitted window back and telling the phone where it is.
// Fitting itself comes with the window arranger; until a window is fitted, restoring only answers.

#include <algorithm>

#include "base/thread_affinity.h"
#include "server/host_server.h"
#include "workspace/window_arranger.h"

namespace velorine::server {

void HostServer::handleFitWindow(bool /*enabled*/, double /*width*/, double /*height*/) {}
bool HostServer::windowFitted() const { return windowFrame_.has_value(); }

void HostServer::restoreWindow(bool notify, std::optional<std::string> message) {
  base::assertOnQueue(*queue_);
  if (windowTimer_) windowTimer_->cancel();
  windowTimer_.reset();
  const bool wasFitted = std::exchange(windowFrame_, std::nullopt).has_value();
  if (wasFitted && services_.windows) {
    main_->post([windows = services_.windows] { windows->restoreFittedWindow(); });
    log("Pencere eski boyutuna döndü.");
  }
  if (notify) sendWindowFit(std::nullopt, std::nullopt, std::move(message));
}

void HostServer::sendWindowFit(const std::optional<control::Rect>& frame, std::optional<std::string> app,
                               std::optional<std::string> message) {
  base::assertOnQueue(*queue_);
  const auto shared = target();
  if (frame && shared && shared->bounds.width > 0 && shared->bounds.height > 0) {
    const control::Rect& bounds = shared->bounds;
    // The part of the window on the shared display; a window wholly off it is reported as it is.
    control::Rect area = *frame;
    const double left = std::max(frame->minX(), bounds.minX());
    const double top = std::max(frame->minY(), bounds.minY());
    const double right = std::min(frame->maxX(), bounds.maxX());
    const double bottom = std::min(frame->maxY(), bounds.maxY());
    if (left < right && top < bottom) area = {left, top, right - left, bottom - top};
    sendToClient(protocol::server::WindowFit{true, (area.minX() - bounds.minX()) / bounds.width,
                                             (area.minY() - bounds.minY()) / bounds.height, area.width / bounds.width,
                                             area.height / bounds.height, std::move(app), std::move(message)});
    return;
  }
  sendToClient(protocol::server::WindowFit{false, 0, 0, 0, 0, std::move(app), std::move(message)});
}

}  // namespace velorine::server
