#pragma once

#include <memory>
#include <set>

#include "base/uuid.h"
#include "protocol/quick_command.h"
#include "protocol/quick_reply.h"
#include "server/server_concern.h"
#include "server/server_context.h"

namespace velorine::control {
class QuickExecutor;
}

namespace velorine::server {

// Quick commands ("quick"): media and brightness keys, lock and sleep, applications and windows, displays
// and the workspace, screenshots; and the replies nobody asked for that the host application pushes.
//
// Will own: which connections have a command running (one at a time each), carrying each command to the
// quick executor, or to the host application's display and workspace hooks, on the main thread with the
// server's hop, and the reply back to the connection that asked. Not built yet: commands are not answered.
//
// Server queue, like every concern.
class QuickCommands final : public ServerConcern {
 public:
  QuickCommands(ServerContext& server, std::shared_ptr<control::QuickExecutor> quick);

  void handleQuick(const Link& from, const base::Uuid& id, const protocol::QuickCommand& command);
  // A reply no request asked for, sent to the identified client under a fresh id (dropped without one).
  void deliverUnrequested(protocol::QuickReply reply);

  void clientLeft() override {}
  void serverStopped() override;

 private:
  ServerContext& server_;
  const std::shared_ptr<control::QuickExecutor> quick_;  // optional
  std::set<ConnectionId> busy_;
};

}  // namespace velorine::server
