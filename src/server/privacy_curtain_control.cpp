// The privacy curtain.
// Not built yet: these are the calls the rest of the server makes, and do nothing for now.

#include "server/privacy_curtain_control.h"

#include <utility>

#include "base/thread_affinity.h"
#include "control/privacy_shield.h"

namespace velorine::server {

PrivacyCurtainControl::PrivacyCurtainControl(ServerContext& server, std::shared_ptr<control::PrivacyShield> privacy)
    : server_(server), privacy_(std::move(privacy)) {}

void PrivacyCurtainControl::installHandlers() {
  if (!privacy_) return;
  privacy_->setOnLocalActivity(server_.toQueue([this] { localActivityDetected(); }));
  privacy_->setOnLockFailed(server_.toQueue([this] { curtainLockFailed(); }));
}

void PrivacyCurtainControl::handlePrivacy(bool /*enabled*/) {}
void PrivacyCurtainControl::localActivityDetected() {}
void PrivacyCurtainControl::curtainLockFailed() {}

void PrivacyCurtainControl::serverStopped() {
  base::assertOnQueue(server_.queue());
  active_ = false;
}

}  // namespace velorine::server
