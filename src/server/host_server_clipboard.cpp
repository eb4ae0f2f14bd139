// The clipboard exchange.
// Not built yet: these are the calls the rest of the server makes, and do nothing for now.

#include "server/host_server.h"

namespace velorine::server {

void HostServer::handleClipboardItems(const Link& /*from*/, const std::vector<protocol::ClipboardItem>& /*items*/) {}
void HostServer::sendClipboard(const Link& /*to*/, bool /*watch*/) {}
void HostServer::setClipboardWatch(bool /*enabled*/) {}

}  // namespace velorine::server
