/*
 * Routes each decoded client message to the component that carries it out. The connection's kind
 * is checked first, then the message's type picks one handler, which gets the link when it has to
 * answer or keep state per connection. Everything runs on the server queue, so handlers may touch
 * connection state without locks.
 */
#include "base/overloaded.h"
#include "base/thread_affinity.h"
#include "server/host_server.h"

namespace velorine::server {
namespace {

constexpr std::string_view kRemoteControlOff = "Mac'te uzaktan kontrol kapalı.";

}  // namespace

void HostServer::dispatch(const Link& from, protocol::ConnectionKind kind, protocol::ClientMessage message) {
  base::assertOnQueue(*queue_);
  // A message its connection kind may not send is dropped with no answer, and the connection stays
  // open.
  if (!protocol::allowedOn(message, kind)) return;
  namespace c = protocol::client;
  // A type with its own lambda prefers it to the generic one, so a new message type without a
  // lambda still compiles and lands in remote input.
  std::visit(
      base::Overloaded{
          [&](c::Quick& m) { quick_.handleQuick(from, m.id, m.command); },
          [&](c::ShareHello& m) { handleShareHello(from, m); },
          [&](c::ClipboardRequest&) { clipboard_.send(from, false); },
          [&](c::ClipboardWatch& m) { clipboard_.setWatch(m.value); },
          [&](c::Transfer& m) {
            // An auxiliary connection passed the same switch in the intake.
            if (kind == protocol::ConnectionKind::client && !inputAllowed()) {
              // This ends the whole connection, not just the transfer: reject erases the
              // challenge, and handle then ignores later frames.
              reject(std::string(kRemoteControlOff), from);
              return;
            }
            files_.handleTransfer(from, std::move(m.value));
          },
          [&](c::RequestFiles&) { files_.handleRequestFiles(from); },
          [&](c::AudioEnabled& m) { stream_.handleAudioEnabled(m.value); },
          [&](c::AudioAck& m) { stream_.acknowledgeAudio(m.value); },
          [&](c::Hello& m) { handleHello(from, m); },
          [&](c::Pair& m) { handlePair(from, m); },
          [&](c::Viewport& m) { stream_.applyViewport(m); },
          [&](c::FrameAck& m) { stream_.acknowledgeFrame(m.seq); },
          [&](c::RequestKeyFrame&) { stream_.requestKeyFrame(); },
          [&](c::Dictate& m) { remoteInput_.handleDictate(from, m); },
          [&](c::Ping& m) { send(from, protocol::server::Pong{m.t}); },
          [&](c::Privacy& m) { privacy_.handlePrivacy(m.enabled); },
          [&](c::Clipboard& m) { clipboard_.handleItems(from, m.items); },
          [&](c::FitWindow& m) { window_.handleFitWindow(m.enabled, m.width, m.height); },
          [&](c::Unlock& m) { lockMonitor_.handleUnlock(m.password); },
          // moveBy, moveTo, button, click, scroll, key, shortcut, text, releaseAll
          [&](auto&) { remoteInput_.handleInput(message); },
      },
      message);
}

}  // namespace velorine::server
