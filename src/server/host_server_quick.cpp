// Quick commands and screenshots.
// Not built yet: these are the calls the rest of the server makes, and do nothing for now.

#include "server/host_server.h"

namespace velorine::server {

void HostServer::handleQuick(const Link& /*from*/, const base::Uuid& /*id*/, const protocol::QuickCommand& /*command*/) {}

}  // namespace velorine::server
