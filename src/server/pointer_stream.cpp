// The pointer stream to the client: its place at most 60 times a second and its image at most four times a
// second, each sent only when it changed, looked at after the provider announced a change or on a timer.

#include "server/pointer_stream.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/thread_affinity.h"

namespace velorine::server {

PointerStream::PointerStream(ServerContext& server, std::shared_ptr<control::CursorProvider> cursor)
    : server_(server), cursor_(std::move(cursor)) {}

PointerStream::~PointerStream() {
  if (following_) cursor_->stopFollowing();
}

void PointerStream::Step::cancel() {
  if (timer) timer->cancel();
  timer.reset();
  last.reset();
}

void PointerStream::start() {
  base::assertOnQueue(server_.queue());
  if (timer_) timer_->cancel();
  timer_.reset();
  place_.cancel();
  image_.cancel();
  last_.reset();
  lastImage_.reset();
  if (!following_) {
    following_ = cursor_->follow(server_.toQueue([this](control::CursorProvider::Change change) { changed(change); }));
  }
  if (!following_) {
    scheduleTick(server_.queue().now());
    return;
  }
  // The first looks come at once, as though both had changed.
  changed(control::CursorProvider::Change::moved);
  changed(control::CursorProvider::Change::image);
}

void PointerStream::clientLeft() {
  base::assertOnQueue(server_.queue());
  if (timer_) timer_->cancel();
  timer_.reset();
  place_.cancel();
  image_.cancel();
  stopFollowing();
  last_.reset();
  lastImage_.reset();
}

void PointerStream::stopFollowing() {
  if (!following_) return;
  following_ = false;
  cursor_->stopFollowing();
}

void PointerStream::changed(control::CursorProvider::Change change) {
  base::assertOnQueue(server_.queue());
  // An announcement may come after its client left.
  if (!following_ || !server_.client()) return;
  if (change == control::CursorProvider::Change::moved) {
    lookSoon(place_, kInterval, &PointerStream::sendIfChanged);
  } else {
    lookSoon(image_, kImageInterval, &PointerStream::fetchImage);
  }
}

void PointerStream::lookSoon(Step& step, base::Clock::duration interval, void (PointerStream::*look)()) {
  // Announcements that come while a look waits are answered by that look.
  if (step.timer && step.timer->pending()) return;
  auto& queue = server_.queue();
  const auto now = queue.now();
  // At once after a rest, else one interval after the last look, so the rate stays what it was on the timer.
  const auto due = step.last ? std::max(now, *step.last + interval) : now;
  step.timer = queue.postAfter(due - now, server_.whileAlive([this, &step, due, look] {
                                 step.last = due;
                                 (this->*look)();
                               }));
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
