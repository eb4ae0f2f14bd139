#pragma once

#include <memory>

#include "server/server_concern.h"
#include "server/server_context.h"

namespace velorine::control {
class PrivacyShield;
}

namespace velorine::server {

// The privacy curtain the phone raises and lowers ("privacy"): the local screens dark and the local sound
// silenced while the phone works, the session locked when someone uses the computer itself.
//
// Will own: whether the curtain is up for the phone, raising and lowering it through the privacy shield on
// the main thread with the server's hop, and telling the phone (`privacy`) when local use lifted it or a
// lock after local use failed. Not built yet: the handlers do nothing, and the curtain reads as down.
//
// Server queue, like every concern, except installHandlers (the server's creation).
class PrivacyCurtainControl final : public ServerConcern {
 public:
  PrivacyCurtainControl(ServerContext& server, std::shared_ptr<control::PrivacyShield> privacy);

  // Main thread, once, when the server is made: the shield's reports reach this concern on the server queue
  // while the server lives.
  void installHandlers();

  void handlePrivacy(bool enabled);
  // Whether the curtain is up for the phone: a new client is told.
  bool active() const { return active_; }

  void clientLeft() override {}
  void serverStopped() override;

 private:
  void localActivityDetected();
  void curtainLockFailed();

  ServerContext& server_;
  const std::shared_ptr<control::PrivacyShield> privacy_;  // optional
  bool active_ = false;
};

}  // namespace velorine::server
