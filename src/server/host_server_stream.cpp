// Streaming the shared target to the client: the streamer's life, what it produces, and what the phone is
// told about it.

#include <cstdlib>

#include "base/thread_affinity.h"
#include "control/input_sink.h"
#include "protocol/frame.h"
#include "protocol/localization.h"
#include "server/host_server.h"

namespace velorine::server {
namespace {

constexpr std::string_view kNoTarget = "Mac'te paylaşılacak ekran seçilmedi.";
constexpr std::string_view kAudioStartFailed = "Ses yakalanamadı; Mac'teki ekran/ses kaydı iznini kontrol et.";
constexpr std::string_view kCaptureStartFailed = "Ekran yakalanamadı. Mac'te Ekran Kaydı iznini kontrol et.";
constexpr std::string_view kAudioStopped = "Ses yakalama durdu.";
constexpr std::string_view kCaptureStopped = "Ekran yakalama durdu: ";

// The binary video frame in one buffer, header and payload, so the picture is copied once.
std::optional<base::Bytes> videoFrameMessage(const protocol::VideoFrame& frame) {
  const auto size = protocol::videoFramePayloadSize(frame);
  if (!size || *size + 1 > protocol::kMaxFrameLength) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(*size + 1);
  base::Bytes message;
  message.reserve(4 + length);
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(length >> shift));
  message.push_back(static_cast<std::uint8_t>(protocol::FrameKind::video));
  if (!protocol::appendVideoFramePayload(frame, message)) return std::nullopt;
  return message;
}

}  // namespace

std::string bitrateText(std::int64_t bitsPerSecond, protocol::Language language) {
  // Tenths of a megabit, rounded half away from zero in whole numbers, so 12.35 M is never 12.3 through a
  // binary fraction.
  const std::int64_t magnitude = (std::llabs(bitsPerSecond) + 50'000) / 100'000;
  std::string text = bitsPerSecond < 0 && magnitude != 0 ? "-" : "";
  text += std::to_string(magnitude / 10);
  text += language == protocol::Language::turkish ? ',' : '.';
  text += std::to_string(magnitude % 10);
  return text;
}

void HostServer::targetChanged() {
  base::assertOnQueue(*queue_);
  // Without a phone the new target waits for the next client's stream.
  if (!clientDeviceID_) return;
  if (windowFrame_) restoreWindow(true, std::nullopt);
  audioInFlight_ = streaming::AudioSendWindow{};
  const auto shared = target();
  sendToClient(protocol::server::DisplayChanged{shared ? shared->bounds.width : 0.0,
                                                shared ? shared->bounds.height : 0.0});
  startStreamer();
}

void HostServer::startStreamer() {
  base::assertOnQueue(*queue_);
  if (auto old = std::exchange(streamer_, nullptr)) old->stop();
  const auto shared = target();
  if (!shared) return sendStatus(std::string(kNoTarget));
  services_.input->setDisplayBounds(shared->bounds);

  auto config = shared->config;
  config.capturesAudio = audioEnabled_;
  const std::uint64_t number = ++streamerNumber_;
  auto streamer = services_.makeStreamer ? services_.makeStreamer(config, streamerCallbacks(number, *shared)) : nullptr;
  if (!streamer) {
    // No way to capture at all reads to the phone like a capture that could not start.
    return streamStartFailed(streaming::StreamerError::capture("screen streaming is not available"), *shared);
  }
  streamer_ = streamer;
  sendWelcome();
  // The start holds the server only weakly: a server that stops meanwhile hears nothing of it, and a
  // streamer it dropped was stopped, which its start answers as cancelled after releasing the capture.
  services_.startCapture(streamer, shared->source,
                         [weak = weak_from_this(), number, shared](std::optional<streaming::StreamerError> error) {
                           auto self = weak.lock();
                           if (!self) return;
                           self->onQueue([number, shared, error = std::move(error)](HostServer& server) {
                             if (error) {
                               server.captureFailed(number, *error, *shared);
                             } else {
                               server.captureStarted(number);
                             }
                           });
                         });
}

void HostServer::sendWelcome() {
  base::assertOnQueue(*queue_);
  const auto shared = target();
  sendToClient(protocol::server::Welcome{protocol::kProtocolVersion, macName_,
                                         shared ? shared->bounds.width : 0.0, shared ? shared->bounds.height : 0.0,
                                         inputAllowed(), std::nullopt});
}

void HostServer::applyViewport(const protocol::client::Viewport& viewport) {
  base::assertOnQueue(*queue_);
  if (streamer_) streamer_->setViewport({viewport.x, viewport.y, viewport.width, viewport.height});
}

streaming::ScreenStreamer::Callbacks HostServer::streamerCallbacks(std::uint64_t number, const Target& target) {
  // Media and errors cross to the server queue, where only the current streamer's count. The two log-only
  // reports stay on the capture queue: they touch no server state.
  auto weak = weak_from_this();
  auto toQueue = [weak, number](auto work) {
    return [weak, number, work = std::move(work)](auto value) {
      auto self = weak.lock();
      if (!self) return;
      self->onQueue([number, work, value = std::move(value)](HostServer& server) mutable {
        if (server.isCurrentStreamer(number)) work(server, std::move(value));
      });
    };
  };
  streaming::ScreenStreamer::Callbacks callbacks;
  callbacks.onAudio = toQueue([](HostServer& server, protocol::AudioFrame frame) {
    server.sendAudioFrame(std::move(frame));
  });
  callbacks.onFrame = toQueue([](HostServer& server, protocol::VideoFrame frame) { server.sendVideoFrame(frame); });
  callbacks.onEdgeColors = toQueue([](HostServer& server, protocol::EdgeColors colours) {
    server.sendToClient(protocol::server::EdgeColors{colours});
  });
  callbacks.onBitrateChange = [weak](std::int64_t bitsPerSecond) {
    if (auto self = weak.lock()) {
      self->logLocalized("Adjusted bitrate to %@ Mbps for the current network.",
                         {bitrateText(bitsPerSecond, protocol::interfaceLanguage())});
    }
  };
  callbacks.onViewportError = [weak](const streaming::StreamerError& error) {
    if (auto self = weak.lock()) self->logLocalized("Could not apply the zoom area: %@", {error.description()});
  };
  callbacks.onError = toQueue([target](HostServer& server, streaming::StreamerError error) {
    server.captureStopped(error, target);
  });
  return callbacks;
}

void HostServer::sendVideoFrame(const protocol::VideoFrame& frame) {
  base::assertOnQueue(*queue_);
  if (!client_) return;
  // A frame too large for the wire is not sent; the phone asks for a key frame when it misses one.
  if (auto message = videoFrameMessage(frame)) client_->connection->send(std::move(*message));
}

void HostServer::sendAudioFrame(protocol::AudioFrame frame) {
  base::assertOnQueue(*queue_);
  if (!audioEnabled_ || !audioInFlight_.admit(frame, uptime())) return;
  sendToClient(protocol::server::Audio{std::move(frame)});
}

void HostServer::captureStarted(std::uint64_t number) {
  base::assertOnQueue(*queue_);
  if (!isCurrentStreamer(number)) return;
  sendToClient(protocol::server::Status{inputAllowed(), true, std::nullopt});
}

void HostServer::captureFailed(std::uint64_t number, const streaming::StreamerError& error, const Target& target) {
  base::assertOnQueue(*queue_);
  if (!isCurrentStreamer(number)) return;
  // The failed start already let go of its capture; nothing is left to stop.
  streamer_.reset();
  streamStartFailed(error, target);
}

void HostServer::streamStartFailed(const streaming::StreamerError& error, const Target& target) {
  audioEnabled_ = false;
  audioInFlight_ = streaming::AudioSendWindow{};
  sendToClient(protocol::server::AudioState{false, std::string(kAudioStartFailed)});
  sendStatus(std::string(kCaptureStartFailed));
  if (target.captureFailed) main_->post(target.captureFailed);
  logLocalized("Could not capture the screen: %@", {error.description()});
}

void HostServer::captureStopped(const streaming::StreamerError& error, const Target& target) {
  base::assertOnQueue(*queue_);
  // When only the sound failed, the picture goes on: the phone hears that the sound stopped, but not that
  // the screen did, and the host application's capture-failed step is not taken.
  audioEnabled_ = false;
  audioInFlight_ = streaming::AudioSendWindow{};
  sendToClient(protocol::server::AudioState{false, std::string(kAudioStopped)});
  if (error.code == streaming::StreamerError::Code::audio) return log(error.description());
  sendStatus(std::string(kCaptureStopped) + error.description());
  if (target.captureFailed) main_->post(target.captureFailed);
  logLocalized("Screen capture stopped: %@", {error.description()});
}

}  // namespace velorine::server
