// Streaming the shared target to the client.

#include "base/thread_affinity.h"
#include "server/host_server.h"

namespace velorine::server {

void HostServer::sendWelcome() {
  base::assertOnQueue(*queue_);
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
