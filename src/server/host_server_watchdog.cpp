// The watchdog over silent phones and the disconnect action.
// Not built yet: these are the calls the rest of the server makes, and do nothing for now.

#include "server/host_server.h"

namespace velorine::server {

void HostServer::startWatchdog() {}
void HostServer::stopWatchdog() {}
void HostServer::clientEnded(const std::optional<std::string>& /*deviceID*/) {}
void HostServer::cancelPendingDisconnect() {}
void HostServer::setDisconnectAction(DisconnectAction action) { disconnectAction_ = action; }
void HostServer::setDisconnectDelay(double seconds) { disconnectDelay_ = seconds; }

}  // namespace velorine::server
