// File transfers with the phone.
// Not built yet: these are the calls the rest of the server makes, and do nothing for now.

#include "server/host_server.h"

namespace velorine::server {

void HostServer::handleTransfer(const Link& /*from*/, protocol::TransferMessage /*message*/) {}
void HostServer::handleRequestFiles(const Link& /*from*/) {}

}  // namespace velorine::server
