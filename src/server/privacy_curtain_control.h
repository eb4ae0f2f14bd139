#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/server_concern.h"
#include "server/server_context.h"

namespace velorine::control {
class PrivacyShield;
}

namespace velorine::server {

class RemoteInput;
class StreamSession;

// The privacy curtain the phone raises and lowers ("privacy"): the local screens dark and the local sound
// silenced while the phone works, the session locked when someone uses the computer itself.
//
// A request is guarded here (no curtain, remote input off for raising), carried out by the privacy shield on
// the main thread unless a stop of the server came first, and its outcome comes back here: the phone gets
// `privacy` with the curtain's state and any text, and `active()` mirrors the curtain as last told. The
// shield's reports of local use (the session locked and the curtain lifted, or the lock failed) are relayed
// to the phone and the log. The mirror outlives a client: a curtain raised by one phone stays up for the
// next, which learns it after its hello.
//
// Server queue, like every concern, except installHandlers (the server's creation).
class PrivacyCurtainControl final : public ServerConcern {
 public:
  PrivacyCurtainControl(ServerContext& server, std::shared_ptr<control::PrivacyShield> privacy, StreamSession& stream,
                        RemoteInput& input);

  // Main thread, once, when the server is made: the shield's reports reach this concern on the server queue
  // while the server lives.
  void installHandlers();

  // `privacy` from the identified client.
  void handlePrivacy(bool enabled);
  // Whether the curtain is up for the phone: a new client is told.
  bool active() const { return active_; }

  void clientLeft() override {}
  void serverStopped() override;

 private:
  void privacyApplied(bool active, const std::optional<std::string>& message);
  void localActivityDetected();
  void curtainLockFailed();

  ServerContext& server_;
  const std::shared_ptr<control::PrivacyShield> privacy_;  // optional
  StreamSession& stream_;
  RemoteInput& input_;
  bool active_ = false;
};

}  // namespace velorine::server
