// The privacy curtain.
// Not built yet: these are the calls the rest of the server makes, and do nothing for now.

#include "server/host_server.h"

namespace velorine::server {

void HostServer::handlePrivacy(bool /*enabled*/) {}
void HostServer::localActivityDetected() {}
void HostServer::curtainLockFailed() {}

}  // namespace velorine::server
