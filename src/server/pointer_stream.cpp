// The pointer stream to the client: its place 60 times a second and its image four times a second, each
// sent only when it changed.

#include "server/pointer_stream.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/thread_affinity.h"

namespace velorine::server {

PointerStream::PointerStream(ServerContext& server, std::shared_ptr<control::CursorProvider> cursor)
    : server_(server), cursor_(std::move(cursor)) {}

void PointerStream::start() {
  base::assertOnQueue(server_.queue());
  if (timer_) timer_->cancel();
  last_.reset();
  lastImage_.reset();
  scheduleTick(server_.queue().now());
}

void PointerStream::clientLeft() {
  base::assertOnQueue(server_.queue());
  if (timer_) timer_->cancel();
  timer_.reset();
  last_.reset();
  lastImage_.reset();
}

void PointerStream::scheduleTick(base::Clock::time_point due) {
  auto& queue = server_.queue();
  // Deadlines are fixed steps from the first, so the rate does not drift with the work of each tick.
  timer_ = queue.postAfter(std::max(due - queue.now(), base::Clock::duration::zero()),
                           server_.whileAlive([this, due] { tick(due); }));
}

void PointerStream::tick(base::Clock::time_point due) {
  base::assertOnQueue(server_.queue());
  // Each tick arms the next one, so cancelling the timer (clientLeft) ends the chain.
  scheduleTick(due + kInterval);
  sendIfChanged();
  if (++ticks_ % kImageEveryTicks == 0) fetchImage();
}

void PointerStream::sendIfChanged() {
  base::assertOnQueue(server_.queue());
  if (!server_.client()) return;
  const auto shared = server_.target();
  // A target without area has no place to give the pointer; dividing by its height would make NaN, which
  // no message can carry.
  if (!shared || !(shared->bounds.width > 0) || !(shared->bounds.height > 0)) return;
  const control::Point pointer = cursor_->location().value_or(control::Point{});
  const control::Rect& bounds = shared->bounds;
  const double x = (pointer.x - bounds.minX()) / bounds.width;
  const double y = (pointer.y - bounds.minY()) / bounds.height;
  const bool visible = x >= 0 && x <= 1 && y >= 0 && y <= 1;
  if (last_ && std::fabs(last_->x - x) < kThreshold && std::fabs(last_->y - y) < kThreshold &&
      last_->visible == visible) {
    return;
  }
  last_ = Position{x, y, visible};
  server_.sendToClient(protocol::server::Cursor{x, y, visible});
}

void PointerStream::fetchImage() {
  base::assertOnQueue(server_.queue());
  const auto client = server_.client();
  if (!client) return;
  // The provider reads the desktop's cursor on the main thread; the image comes back here for the client
  // that asked.
  server_.askMain(
      *client, [cursor = cursor_](auto answer) { answer(cursor->current()); },
      [this](std::optional<control::CursorImage> image) { imageFetched(std::move(image)); });
}

void PointerStream::imageFetched(std::optional<control::CursorImage> image) {
  base::assertOnQueue(server_.queue());
  // Fetches are not tied to ticks: a late one is compared with the newest stored image, so it sends nothing
  // twice.
  if (!image || image == lastImage_) return;
  lastImage_ = std::move(image);
  server_.sendToClient(protocol::server::CursorImage{lastImage_->png, lastImage_->hotSpot.x, lastImage_->hotSpot.y,
                                                     lastImage_->size.width, lastImage_->size.height});
}

}  // namespace velorine::server
