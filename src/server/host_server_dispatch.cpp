#include "base/overloaded.h"
#include "base/thread_affinity.h"
#include "control/input_sink.h"
#include "control/session_checks.h"
#include "server/host_server.h"

namespace velorine::server {
namespace {

constexpr std::string_view kRemoteControlOff = "Mac'te uzaktan kontrol kapalı.";

}  // namespace

void HostServer::dispatch(const Link& from, protocol::ConnectionKind kind, protocol::ClientMessage message) {
  base::assertOnQueue(*queue_);
  if (!protocol::allowedOn(message, kind)) return;
  namespace c = protocol::client;
  std::visit(
      base::Overloaded{
          [&](c::Quick& m) { handleQuick(from, m.id, m.command); },
          [&](c::ShareHello& m) { handleShareHello(from, m); },
          [&](c::ClipboardRequest&) { sendClipboard(from, false); },
          [&](c::ClipboardWatch& m) { setClipboardWatch(m.value); },
          [&](c::Transfer& m) {
            // An auxiliary connection passed the same switch in the intake.
            if (kind == protocol::ConnectionKind::client && !inputAllowed()) {
              reject(std::string(kRemoteControlOff), from);
              return;
            }
            handleTransfer(from, std::move(m.value));
          },
          [&](c::RequestFiles&) { handleRequestFiles(from); },
          [&](c::AudioEnabled& m) { handleAudioEnabled(from, m.value); },
          [&](c::AudioAck& m) { audioInFlight_.acknowledge(m.value, uptime()); },
          [&](c::Hello& m) { handleHello(from, m); },
          [&](c::Pair& m) { handlePair(from, m); },
          [&](c::Viewport& m) { applyViewport(m); },
          [&](c::FrameAck& m) {
            if (streamer_) streamer_->acknowledgeFrame(m.seq);
          },
          [&](c::RequestKeyFrame&) {
            if (streamer_) streamer_->requestKeyFrame();
          },
          [&](c::Dictate& m) { handleDictate(from, m); },
          [&](c::Ping& m) { send(from, protocol::server::Pong{m.t}); },
          [&](c::Privacy& m) { handlePrivacy(m.enabled); },
          [&](c::Clipboard& m) { handleClipboardItems(from, m.items); },
          [&](c::FitWindow& m) { handleFitWindow(m.enabled, m.width, m.height); },
          [&](c::Unlock& m) { handleUnlock(m.password); },
          // moveBy, moveTo, button, click, scroll, key, shortcut, text, releaseAll
          [&](auto&) { handleInput(message); },
      },
      message);
}

void HostServer::handleAudioEnabled(const Link& from, bool enabled) {
  base::assertOnQueue(*queue_);
  audioEnabled_ = enabled;
  audioInFlight_ = streaming::AudioSendWindow{};
  startStreamer();
  send(from, protocol::server::AudioState{enabled, std::nullopt});
}

void HostServer::handleDictate(const Link& from, const protocol::client::Dictate& dictate) {
  base::assertOnQueue(*queue_);
  const bool trusted = services_.isTrusted && services_.isTrusted();
  const bool accepted = inputAllowed() && trusted && services_.input->typeGuardedText(dictate.text, sessionUnlocked());
  send(from, protocol::server::DictationResult{dictate.id, accepted});
  if (accepted && streamer_) streamer_->noteInput();
}

std::function<bool()> HostServer::sessionUnlocked() const {
  return [session = services_.session] { return session && session->sessionLock() == control::LockState::unlocked; };
}

}  // namespace velorine::server
