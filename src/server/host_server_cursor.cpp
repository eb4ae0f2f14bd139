// The pointer stream to the client: its place 60 times a second and its image four times a second, each
// sent only when it changed.

#include <algorithm>
#include <cmath>

#include "base/thread_affinity.h"
#include "server/host_server.h"

namespace velorine::server {

void HostServer::startCursorTimer() {
  base::assertOnQueue(*queue_);
  if (cursorTimer_) cursorTimer_->cancel();
  // The new client's first tick sends the place, and its first fetch the image, whatever the last one saw.
  lastCursor_.reset();
  lastCursorImage_.reset();
  scheduleCursorTick(queue_->now());
}

void HostServer::scheduleCursorTick(base::Clock::time_point due) {
  // Deadlines are fixed steps from the first, so the rate does not drift with the work of each tick.
  cursorTimer_ = queue_->postAfter(std::max(due - queue_->now(), base::Clock::duration::zero()),
                                   [weak = weak_from_this(), due] {
                                     if (auto self = weak.lock()) self->cursorTick(due);
                                   });
}

void HostServer::cursorTick(base::Clock::time_point due) {
  base::assertOnQueue(*queue_);
  // Each tick arms the next one, so cancelling the timer (dropClient) ends the chain.
  scheduleCursorTick(due + kCursorInterval);
  sendCursorIfChanged();
  if (++cursorTick_ % kCursorImageEveryTicks == 0) fetchCursorImage();
}

void HostServer::sendCursorIfChanged() {
  base::assertOnQueue(*queue_);
  if (!client_) return;
  const auto shared = target();
  // A target without area has no place to give the pointer; dividing by its height would make NaN, which
  // no message can carry.
  if (!shared || !(shared->bounds.width > 0) || !(shared->bounds.height > 0)) return;
  const control::Point pointer = services_.cursor->location().value_or(control::Point{});
  const control::Rect& bounds = shared->bounds;
  const double x = (pointer.x - bounds.minX()) / bounds.width;
  const double y = (pointer.y - bounds.minY()) / bounds.height;
  const bool visible = x >= 0 && x <= 1 && y >= 0 && y <= 1;
  if (lastCursor_ && std::fabs(lastCursor_->x - x) < kCursorThreshold && std::fabs(lastCursor_->y - y) < kCursorThreshold &&
      lastCursor_->visible == visible) {
    return;
  }
  lastCursor_ = CursorPosition{x, y, visible};
  sendToClient(protocol::server::Cursor{x, y, visible});
}

void HostServer::fetchCursorImage() {
  base::assertOnQueue(*queue_);
  // The provider reads the desktop's cursor on the main thread; the image comes back here.
  main_->post([cursor = services_.cursor, weak = weak_from_this()] {
    auto image = cursor->current();
    if (auto self = weak.lock()) {
      self->onQueue([image = std::move(image)](HostServer& server) mutable {
        server.cursorImageFetched(std::move(image));
      });
    }
  });
}

void HostServer::cursorImageFetched(std::optional<control::CursorImage> image) {
  base::assertOnQueue(*queue_);
  // Fetches are not tied to ticks: a late one is compared with the newest stored image, so it sends nothing
  // twice.
  if (!image || image == lastCursorImage_) return;
  lastCursorImage_ = std::move(image);
  sendToClient(protocol::server::CursorImage{lastCursorImage_->png, lastCursorImage_->hotSpot.x,
                                             lastCursorImage_->hotSpot.y, lastCursorImage_->size.width,
                                             lastCursorImage_->size.height});
}

}  // namespace velorine::server
