#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/executor.h"
#include "protocol/client_message.h"
#include "server/server_concern.h"
#include "server/server_context.h"

namespace velorine::control {
class ClipboardSink;
}

namespace velorine::server {

// The clipboard exchange with the phone: the phone's items written to the desktop clipboard
// ("clipboard"), the desktop's sent on request ("clipboardRequest") and, while the phone watches
// ("clipboardWatch"), whenever they change.
//
// Will own: the watch's polling timer, the clipboard revision last sent and the watch's own generation
// (so a read begun under an earlier watch is dropped), all through the clipboard sink on the main thread
// and the server's hop. Not built yet: the handlers the dispatch calls do nothing for now.
//
// Server queue, like every concern; the watch ends when the client leaves.
class ClipboardExchange final : public ServerConcern {
 public:
  ClipboardExchange(ServerContext& server, std::shared_ptr<control::ClipboardSink> clipboard);

  void handleItems(const Link& from, const std::vector<protocol::ClipboardItem>& items);
  void send(const Link& to, bool watch);
  void setWatch(bool enabled);

  void clientLeft() override;
  void serverStopped() override {}

 private:
  ServerContext& server_;
  const std::shared_ptr<control::ClipboardSink> clipboard_;  // optional
  std::optional<base::Timer> timer_;
  std::int64_t revision_ = -1;
  std::uint64_t watchGeneration_ = 0;
};

}  // namespace velorine::server
