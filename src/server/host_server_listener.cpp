// The listener and its service advertisement: built from the registry's credentials on every start and
// registry change.
// Not built yet: these are the calls the rest of the server makes, and do nothing for now.

#include "server/host_server.h"

namespace velorine::server {

void HostServer::startListener(int /*attempt*/) {}
void HostServer::stopListener() {}
void HostServer::registryChanged() {}

}  // namespace velorine::server
