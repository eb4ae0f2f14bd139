// The pointer stream to the client.
// Not built yet: these are the calls the rest of the server makes, and do nothing for now.

#include "server/host_server.h"

namespace velorine::server {

void HostServer::startCursorTimer() {}
void HostServer::sendCursorIfChanged() {}

}  // namespace velorine::server
