// Streaming the shared target to the client: the streamer's life, what it produces, and what the phone is
// told about it.

#include "server/stream_session.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/thread_affinity.h"
#include "control/input_sink.h"
#include "protocol/constants.h"
#include "protocol/frame.h"
#include "server/window_fit.h"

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

StreamSession::StreamSession(ServerContext& server, StreamerFactory makeStreamer, StartCapture startCapture,
                             std::shared_ptr<control::InputSink> input, WindowFit& window)
    : server_(server),
      makeStreamer_(std::move(makeStreamer)),
      startCapture_(std::move(startCapture)),
      input_(std::move(input)),
      window_(window) {}

double StreamSession::uptime() const {
  return std::chrono::duration<double>(server_.queue().now().time_since_epoch()).count();
}

void StreamSession::clientLeft() {
  base::assertOnQueue(server_.queue());
  audioEnabled_ = false;
  audioInFlight_ = streaming::AudioSendWindow{};
  startWanted_ = false;
  audioAnswer_.reset();
  stopStreamer();
}

void StreamSession::stopStreamer() {
  auto old = std::exchange(streamer_, nullptr);
  if (!old) return;
  ++stopsInFlight_;
  old->stop(server_.toQueue([this] { streamerStopped(); }));
}

void StreamSession::streamerStopped() {
  base::assertOnQueue(server_.queue());
  if (--stopsInFlight_ == 0 && std::exchange(startWanted_, false)) startNow();
}

void StreamSession::targetChanged() {
  base::assertOnQueue(server_.queue());
  // Without a phone the new target waits for the next client's stream.
  if (!server_.client()) return;
  if (window_.fitted()) window_.restore(true, std::nullopt);
  audioInFlight_ = streaming::AudioSendWindow{};
  const auto shared = server_.target();
  server_.sendToClient(protocol::server::DisplayChanged{shared ? shared->bounds.width : 0.0,
                                                        shared ? shared->bounds.height : 0.0});
  start();
}

void StreamSession::start() {
  base::assertOnQueue(server_.queue());
  stopStreamer();
  if (stopsInFlight_ > 0) {
    startWanted_ = true;
    return;
  }
  startNow();
}

void StreamSession::startNow() {
  base::assertOnQueue(server_.queue());
  rebuild();
  if (const auto enabled = std::exchange(audioAnswer_, std::nullopt)) {
    server_.sendToClient(protocol::server::AudioState{*enabled, std::nullopt});
  }
}

void StreamSession::rebuild() {
  const auto shared = server_.target();
  if (!shared) return server_.sendStatus(std::string(kNoTarget));
  input_->setDisplayBounds(shared->bounds);

  auto config = shared->config;
  config.capturesAudio = audioEnabled_;
  const std::uint64_t number = ++streamerNumber_;
  auto streamer = makeStreamer_ ? makeStreamer_(config, streamerCallbacks(number, *shared)) : nullptr;
  if (!streamer) {
    // No way to capture at all reads to the phone like a capture that could not start.
    return streamStartFailed(streaming::StreamerError::capture("screen streaming is not available"), *shared);
  }
  streamer_ = streamer;
  sendWelcome();
  // The start holds the server only weakly: a server that stops meanwhile hears nothing of it, and a
  // streamer it dropped was stopped, which its start answers as cancelled after releasing the capture.
  startCapture_(streamer, shared->source,
                server_.toQueue([this, number, shared](std::optional<streaming::StreamerError> error) {
                  if (error) {
                    captureFailed(number, *error, *shared);
                  } else {
                    captureStarted(number);
                  }
                }));
}

void StreamSession::sendWelcome() {
  base::assertOnQueue(server_.queue());
  const auto shared = server_.target();
  server_.sendToClient(protocol::server::Welcome{protocol::kProtocolVersion, server_.macName(),
                                                 shared ? shared->bounds.width : 0.0,
                                                 shared ? shared->bounds.height : 0.0, server_.inputAllowed(),
                                                 std::nullopt});
}

void StreamSession::handleAudioEnabled(bool enabled) {
  base::assertOnQueue(server_.queue());
  audioEnabled_ = enabled;
  audioInFlight_ = streaming::AudioSendWindow{};
  // Answered once the stream it rebuilds exists; of a burst, the latest is answered.
  audioAnswer_ = enabled;
  start();
}

void StreamSession::acknowledgeAudio(std::uint32_t sequence) {
  base::assertOnQueue(server_.queue());
  audioInFlight_.acknowledge(sequence, uptime());
}

void StreamSession::applyViewport(const protocol::client::Viewport& viewport) {
  base::assertOnQueue(server_.queue());
  if (streamer_) streamer_->setViewport({viewport.x, viewport.y, viewport.width, viewport.height});
}

void StreamSession::acknowledgeFrame(std::uint32_t sequence) {
  base::assertOnQueue(server_.queue());
  if (streamer_) streamer_->acknowledgeFrame(sequence);
}

void StreamSession::requestKeyFrame() {
  base::assertOnQueue(server_.queue());
  if (streamer_) streamer_->requestKeyFrame();
}

void StreamSession::noteInput() {
  base::assertOnQueue(server_.queue());
  if (streamer_) streamer_->noteInput();
}

void StreamSession::refreshFilter() {
  base::assertOnQueue(server_.queue());
  if (streamer_) streamer_->refreshFilter();
}

streaming::ScreenStreamer::Callbacks StreamSession::streamerCallbacks(std::uint64_t number,
                                                                      const ShareTarget& target) {
  // Media and errors cross to the server queue, where only the current streamer's count. The two log-only
  // reports stay on the capture queue: they touch no state of the server's.
  auto current = [this, number](auto work) {
    return server_.toQueue([this, number, work = std::move(work)](auto value) mutable {
      if (isCurrentStreamer(number)) work(std::move(value));
    });
  };
  streaming::ScreenStreamer::Callbacks callbacks;
  callbacks.onAudio = current([this](protocol::AudioFrame frame) { sendAudioFrame(std::move(frame)); });
  callbacks.onFrame = current([this](protocol::VideoFrame frame) { sendVideoFrame(frame); });
  callbacks.onEdgeColors = current([this](protocol::EdgeColors colours) {
    server_.sendToClient(protocol::server::EdgeColors{colours});
  });
  callbacks.onBitrateChange = server_.whileAlive([this](std::int64_t bitsPerSecond) {
    server_.logLocalized("Adjusted bitrate to %@ Mbps for the current network.",
                         {bitrateText(bitsPerSecond, protocol::interfaceLanguage())});
  });
  callbacks.onViewportError = server_.whileAlive([this](const streaming::StreamerError& error) {
    server_.logLocalized("Could not apply the zoom area: %@", {error.description()});
  });
  callbacks.onError = current([this, target](streaming::StreamerError error) { captureStopped(error, target); });
  return callbacks;
}

void StreamSession::sendVideoFrame(const protocol::VideoFrame& frame) {
  base::assertOnQueue(server_.queue());
  // A frame too large for the wire is not sent; the phone asks for a key frame when it misses one.
  if (auto message = videoFrameMessage(frame)) server_.sendFramedToClient(std::move(*message));
}

void StreamSession::sendAudioFrame(protocol::AudioFrame frame) {
  base::assertOnQueue(server_.queue());
  if (!audioEnabled_ || !audioInFlight_.admit(frame, uptime())) return;
  server_.sendToClient(protocol::server::Audio{std::move(frame)});
}

void StreamSession::captureStarted(std::uint64_t number) {
  base::assertOnQueue(server_.queue());
  if (!isCurrentStreamer(number)) return;
  server_.sendToClient(protocol::server::Status{server_.inputAllowed(), true, std::nullopt});
}

void StreamSession::captureFailed(std::uint64_t number, const streaming::StreamerError& error,
                                  const ShareTarget& target) {
  base::assertOnQueue(server_.queue());
  if (!isCurrentStreamer(number)) return;
  // The failed start already let go of its capture; nothing is left to stop.
  streamer_.reset();
  streamStartFailed(error, target);
}

void StreamSession::streamStartFailed(const streaming::StreamerError& error, const ShareTarget& target) {
  audioEnabled_ = false;
  audioInFlight_ = streaming::AudioSendWindow{};
  server_.sendToClient(protocol::server::AudioState{false, std::string(kAudioStartFailed)});
  server_.sendStatus(std::string(kCaptureStartFailed));
  if (target.captureFailed) server_.postToMain(target.captureFailed);
  server_.logLocalized("Could not capture the screen: %@", {error.description()});
}

void StreamSession::captureStopped(const streaming::StreamerError& error, const ShareTarget& target) {
  base::assertOnQueue(server_.queue());
  // When only the sound failed, the picture goes on: the phone hears that the sound stopped, but not that
  // the screen did, and the host application's capture-failed step is not taken.
  audioEnabled_ = false;
  audioInFlight_ = streaming::AudioSendWindow{};
  server_.sendToClient(protocol::server::AudioState{false, std::string(kAudioStopped)});
  if (error.code == streaming::StreamerError::Code::audio) return server_.log(error.description());
  server_.sendStatus(std::string(kCaptureStopped) + error.description());
  if (target.captureFailed) server_.postToMain(target.captureFailed);
  server_.logLocalized("Screen capture stopped: %@", {error.description()});
}

}  // namespace velorine::server
