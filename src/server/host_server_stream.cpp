// Streaming the shared target to the client.

#include "server/host_server.h"

namespace velorine::server {

void HostServer::sendWelcome() {
  const auto shared = target();
  sendToClient(protocol::server::Welcome{protocol::kProtocolVersion, macName_,
                                         shared ? shared->bounds.width : 0.0, shared ? shared->bounds.height : 0.0,
                                         inputAllowed(), std::nullopt});
}

// Not built yet: the streamer's construction, capture start and the zoom area.
void HostServer::targetChanged() {}
void HostServer::startStreamer() {}
void HostServer::applyViewport(const protocol::client::Viewport& /*viewport*/) {}

}  // namespace velorine::server
