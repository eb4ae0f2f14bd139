// Quick commands and screenshots.
// Not built yet: commands are not answered; replies pushed by the host application reach the client.

#include "server/quick_commands.h"

#include <utility>

#include "base/thread_affinity.h"
#include "control/quick_control.h"

namespace velorine::server {

QuickCommands::QuickCommands(ServerContext& server, std::shared_ptr<control::QuickExecutor> quick)
    : server_(server), quick_(std::move(quick)) {}

void QuickCommands::handleQuick(const Link& /*from*/, const base::Uuid& /*id*/,
                                const protocol::QuickCommand& /*command*/) {}

void QuickCommands::deliverUnrequested(protocol::QuickReply reply) {
  base::assertOnQueue(server_.queue());
  if (!server_.client()) return;
  server_.sendToClient(protocol::server::Quick{base::Uuid::random(), std::move(reply)});
}

void QuickCommands::serverStopped() {
  base::assertOnQueue(server_.queue());
  busy_.clear();
}

}  // namespace velorine::server
