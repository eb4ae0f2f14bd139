// The privacy curtain: the phone's request carried out on the main thread, where the curtain lives, its
// outcome reported back, and the curtain's reports of local use relayed to the phone and the log.

#include "server/privacy_curtain_control.h"

#include <utility>

#include "base/thread_affinity.h"
#include "control/privacy_shield.h"
#include "protocol/localization.h"
#include "server/remote_input.h"
#include "server/stream_session.h"

namespace velorine::server {
namespace {

using protocol::server::Privacy;

constexpr char kNoCurtainText[] = "Bu Mac gizlilik modunu desteklemiyor.";
constexpr char kRemoteInputOffText[] = "Mac'te uzaktan kontrol kapalı; gizlilik modu açılamaz.";
constexpr char kNotMutedText[] =
    "Gizlilik modu açık ama Mac'in sesi kapatılamadı (bu ses çıkışı desteklemiyor). Mac'ten ses duyulabilir.";
constexpr char kLockedText[] =
    "Mac'in başında biri klavyeyi ya da fareyi kullandı. Gizlilik modu kapandı ve Mac kilitlendi.";
constexpr char kNotLockedText[] =
    "Mac'in başında biri klavyeyi ya da fareyi kullandı, ama Mac kilitlenemedi. Ekran kararık kalmaya devam "
    "ediyor.";

}  // namespace

PrivacyCurtainControl::PrivacyCurtainControl(ServerContext& server, std::shared_ptr<control::PrivacyShield> privacy,
                                             StreamSession& stream, RemoteInput& input)
    : server_(server), privacy_(std::move(privacy)), stream_(stream), input_(input) {}

void PrivacyCurtainControl::installHandlers() {
  if (!privacy_) return;
  privacy_->setOnLocalActivity(server_.toQueue([this] { localActivityDetected(); }));
  privacy_->setOnLockFailed(server_.toQueue([this] { curtainLockFailed(); }));
}

void PrivacyCurtainControl::handlePrivacy(bool enabled) {
  base::assertOnQueue(server_.queue());
  if (!privacy_) {
    // A request to switch off needs no explanation.
    server_.sendToClient(Privacy{active_, enabled ? std::optional<std::string>(kNoCurtainText) : std::nullopt});
    return;
  }
  // Lowering stays allowed with remote input off.
  if (enabled && !server_.inputAllowed()) {
    server_.sendToClient(Privacy{active_, std::string(kRemoteInputOffText)});
    return;
  }
  // The outcome counts whoever is the client by then: the curtain changed either way, and the mirror must
  // follow it. Only a stop of the server in between drops the request, before the curtain is touched.
  const auto generation = server_.generation();
  server_.postToMain([privacy = privacy_, enabled,
                      current = server_.whileAlive([&server = server_, generation](bool& answer) {
                        answer = server.generation() == generation;
                      }),
                      applied = server_.toQueue([this](bool active, std::optional<std::string> message) {
                        privacyApplied(active, message);
                      })]() mutable {
    bool stillCurrent = false;
    current(stillCurrent);
    if (!stillCurrent) return;
    std::optional<std::string> message;
    if (enabled) {
      message = privacy->activate();
    } else {
      privacy->deactivate();
    }
    const bool active = privacy->isActive();
    if (!message && active && !privacy->isAudioMuted()) message = kNotMutedText;
    applied(active, std::move(message));
  });
}

void PrivacyCurtainControl::privacyApplied(bool active, const std::optional<std::string>& message) {
  base::assertOnQueue(server_.queue());
  if (active != active_) {
    server_.log(active ? "Gizlilik modu açıldı: Mac ekranı karartıldı, ses kapatıldı."
                       : "Gizlilik modu telefondan kapatıldı.");
  }
  active_ = active;
  if (active) {
    // The curtain's windows are ours: the capture reads our windows again and keeps them out of the video.
    stream_.refreshFilter();
    if (message) server_.log(*message);
  } else if (message) {
    server_.logLocalized("Could not enable the privacy curtain: %@", {protocol::localizedMessage(*message)});
  }
  server_.sendToClient(Privacy{active, message});
}

void PrivacyCurtainControl::localActivityDetected() {
  base::assertOnQueue(server_.queue());
  active_ = false;
  // Nothing the phone held stays pressed on the now locked session.
  input_.releaseAll();
  server_.log("Mac'te klavye veya fare kullanıldı: gizlilik modu kapandı, Mac kilitlendi.");
  server_.sendToClient(Privacy{false, std::string(kLockedText)});
}

void PrivacyCurtainControl::curtainLockFailed() {
  base::assertOnQueue(server_.queue());
  server_.log("Mac'te klavye veya fare kullanıldı ama Mac kilitlenemedi; perde açık kaldı.");
  server_.sendToClient(Privacy{active_, std::string(kNotLockedText)});
}

void PrivacyCurtainControl::serverStopped() {
  base::assertOnQueue(server_.queue());
  active_ = false;
}

}  // namespace velorine::server
