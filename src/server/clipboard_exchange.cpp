// The clipboard exchange.
// Not built yet: these are the calls the rest of the server makes, and do nothing for now.

#include "server/clipboard_exchange.h"

#include <utility>

#include "base/thread_affinity.h"
#include "control/clipboard_sink.h"

namespace velorine::server {

ClipboardExchange::ClipboardExchange(ServerContext& server, std::shared_ptr<control::ClipboardSink> clipboard)
    : server_(server), clipboard_(std::move(clipboard)) {}

void ClipboardExchange::handleItems(const Link& /*from*/, const std::vector<protocol::ClipboardItem>& /*items*/) {}
void ClipboardExchange::send(const Link& /*to*/, bool /*watch*/) {}
void ClipboardExchange::setWatch(bool /*enabled*/) {}

void ClipboardExchange::clientLeft() {
  base::assertOnQueue(server_.queue());
  if (timer_) timer_->cancel();
  timer_.reset();
  revision_ = -1;
  ++watchGeneration_;
}

}  // namespace velorine::server
