// The lock state and remote unlock.
// Not built yet: these are the calls the rest of the server makes, and do nothing for now.

#include "server/host_server.h"

namespace velorine::server {

void HostServer::startLockMonitor() {}
void HostServer::handleUnlock(const std::string& /*password*/) {}

}  // namespace velorine::server
