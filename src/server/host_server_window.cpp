// Fitting the front window to the phone.
// Not built yet: these are the calls the rest of the server makes, and do nothing for now.

#include "server/host_server.h"

namespace velorine::server {

void HostServer::handleFitWindow(bool /*enabled*/, double /*width*/, double /*height*/) {}
bool HostServer::windowFitted() const { return false; }
void HostServer::restoreWindow(bool /*notify*/, std::optional<std::string> /*message*/) {}

}  // namespace velorine::server
