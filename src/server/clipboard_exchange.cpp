// The clipboard exchange: writes from the phone, reads on request and the client's watch.

#include "server/clipboard_exchange.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/thread_affinity.h"
#include "control/clipboard_content.h"
#include "control/clipboard_sink.h"
#include "protocol/quick_status.h"

namespace velorine::server {
namespace {

std::string itemCountText() {
  return "Bir seferde 1 ile " + std::to_string(control::kMaxClipboardItems) + " arasında öğe gönderilebilir.";
}

}  // namespace

ClipboardExchange::ClipboardExchange(ServerContext& server, std::shared_ptr<control::ClipboardSink> clipboard)
    : server_(server), clipboard_(std::move(clipboard)) {}

void ClipboardExchange::handleItems(const Link& from, const std::vector<protocol::ClipboardItem>& items) {
  base::assertOnQueue(server_.queue());
  const auto refuse = [&](std::string text) {
    server_.send(from, protocol::server::ClipboardResult{0, std::move(text)});
  };
  if (!server_.inputAllowed()) return refuse(std::string(kInputOff));
  if (!clipboard_) return refuse(std::string(kUnsupported));
  if (items.empty() || items.size() > control::kMaxClipboardItems) return refuse(itemCountText());
  if (control::clipboardSize(items) > control::kMaxClipboardBytes) return refuse(std::string(kTooLarge));

  // One write at a time per connection: a phone that sends faster than pictures decode is told so, and
  // nothing of it waits in memory or on the main thread.
  if (!writing_.insert(from.id).second) {
    return refuse(std::string(protocol::quickStatusMessage(protocol::QuickStatusCode::commandBusy)));
  }

  // On the main thread, just before writing: the server has not stopped since, the connection may still
  // act and remote input is still on. The server queue never waits for the main thread, so this short
  // wait the other way cannot deadlock.
  auto mayWrite = server_.whileAlive([this, id = from.id, generation = server_.generation()](bool& allowed) {
    allowed = server_.queue().sync([&] {
      return server_.generation() == generation && server_.isAuthorized(id) && server_.inputAllowed();
    });
  });
  // The answer comes back whatever became of the connection: it frees the connection's turn, and a write
  // that happened moves the revision.
  auto done = server_.toQueue([this, id = from.id, count = items.size()](Outcome outcome) {
    written(id, count, std::move(outcome));
  });
  // The sink decodes away from the main thread; only the clipboard's change runs there.
  server_.postToMain([clipboard = clipboard_, items, mayWrite = std::move(mayWrite), done = std::move(done)]() mutable {
    clipboard->prepare(std::move(items), [clipboard, mayWrite = std::move(mayWrite),
                                          done = std::move(done)](control::ClipboardSink::Preparation prepared) mutable {
      if (!prepared) return done(Outcome{prepared.error(), 0, true});
      bool allowed = false;
      mayWrite(allowed);
      if (!allowed) return done(Outcome{std::nullopt, 0, false});
      auto error = clipboard->write(*prepared.value());
      done(Outcome{std::move(error), clipboard->changeCount(), true});
    });
  });
}

void ClipboardExchange::written(ConnectionId from, std::size_t count, Outcome outcome) {
  base::assertOnQueue(server_.queue());
  writing_.erase(from);
  if (!outcome.allowed) return;
  if (outcome.error) {
    if (server_.isAuthorized(from)) server_.send(from, protocol::server::ClipboardResult{0, *outcome.error});
    return;
  }
  // First, so that the watch never sends the phone's own items back to it.
  revision_ = outcome.changeCount;
  if (!server_.isAuthorized(from)) return;
  server_.logLocalized("Copied %@ items from iPhone to the clipboard.", {std::to_string(count)});
  server_.send(from, protocol::server::ClipboardResult{static_cast<std::int64_t>(count), std::nullopt});
}

void ClipboardExchange::send(const Link& to, bool watch) {
  base::assertOnQueue(server_.queue());
  read(to.id, watch);
}

void ClipboardExchange::read(ConnectionId to, bool watch) {
  base::assertOnQueue(server_.queue());
  // A request or a tick while a read is under way, with remote input off or without a clipboard gets no
  // answer at all.
  if (polling_ || !server_.inputAllowed() || !clipboard_) return;
  polling_ = true;
  auto mayRead = server_.whileAlive([this, to, watch](bool& allowed) {
    allowed = server_.queue().sync([&] {
      return server_.isAuthorized(to) && server_.inputAllowed() && (!watch || timer_.has_value());
    });
  });
  auto done = server_.toQueue([this, to, watch](Read result) { readDone(to, watch, std::move(result)); });
  server_.postToMain([clipboard = clipboard_, known = revision_, watch, mayRead = std::move(mayRead),
                      done = std::move(done)]() mutable {
    Read result;
    mayRead(result.allowed);
    result.changeCount = clipboard->changeCount();
    // A tick reads (which may mean asking another program) only when the clipboard changed.
    result.deliver = !watch || result.changeCount != known;
    if (result.deliver && result.allowed) result.items = clipboard->read();
    done(std::move(result));
  });
}

void ClipboardExchange::readDone(ConnectionId to, bool watch, Read result) {
  base::assertOnQueue(server_.queue());
  polling_ = false;
  if (!result.deliver || !result.allowed || !server_.isAuthorized(to) || !server_.inputAllowed()) return;
  // A tick's content must be newer than what the phone last wrote or was sent.
  if (watch && (!timer_ || revision_ >= result.changeCount)) return;
  revision_ = result.changeCount;
  if (result.items) {
    server_.send(to, protocol::server::ClipboardContent{std::move(*result.items), std::nullopt});
  } else {
    server_.send(to, protocol::server::ClipboardContent{{}, std::string(kNothingToOffer)});
  }
}

void ClipboardExchange::setWatch(bool enabled) {
  base::assertOnQueue(server_.queue());
  if (timer_) timer_->cancel();
  timer_.reset();
  const std::uint64_t generation = ++watchGeneration_;
  if (!enabled) return;
  const auto client = server_.client();
  if (!client || !clipboard_) return;
  auto start = server_.toQueue([this, id = *client, generation](std::int64_t changeCount) {
    startWatch(id, generation, changeCount);
  });
  server_.postToMain([clipboard = clipboard_, start = std::move(start)] { start(clipboard->changeCount()); });
}

void ClipboardExchange::startWatch(ConnectionId client, std::uint64_t generation, std::int64_t changeCount) {
  base::assertOnQueue(server_.queue());
  // Another clipboardWatch, or the client leaving, came between.
  if (generation != watchGeneration_ || server_.client() != client || !server_.isAuthorized(client)) return;
  // What is on the clipboard now is not news to the phone.
  revision_ = changeCount;
  scheduleTick(client, server_.queue().now() + kWatchInterval);
}

void ClipboardExchange::scheduleTick(ConnectionId client, base::Clock::time_point due) {
  auto& queue = server_.queue();
  // Deadlines are fixed steps from the first; each tick arms the next, so cancelling the timer ends the chain.
  timer_ = queue.postAfter(std::max(due - queue.now(), base::Clock::duration::zero()),
                           server_.whileAlive([this, client, due] {
                             scheduleTick(client, due + kWatchInterval);
                             read(client, true);
                           }));
}

void ClipboardExchange::serverStopped() {
  base::assertOnQueue(server_.queue());
  // A write of the run that ended still answers when it is done, and frees nothing of a new connection's:
  // connection numbers are never reused.
  writing_.clear();
}

void ClipboardExchange::clientLeft() {
  base::assertOnQueue(server_.queue());
  if (timer_) timer_->cancel();
  timer_.reset();
  revision_ = -1;
  ++watchGeneration_;
}

}  // namespace velorine::server
