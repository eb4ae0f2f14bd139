/*
 * Runs a host server and a paired phone in one process, joined by TLS on loopback. The host's
 * constructor pairs a device, sets the shared screen as the target and hands each accepted
 * transport to the server. The phone connects with that same device's id and key, so the host must
 * exist first. From then on a test drives the phone by reading: replies to the challenge and
 * acknowledgements go out only while it reads frames.
 */
#include "e2e/end_to_end.h"

#include <asio/ip/address_v4.hpp>

#include <gtest/gtest.h>

#include "protocol/coding.h"
#include "protocol/tls_context.h"
#include "protocol/tls_listener.h"
#include "server/host_server.h"
#include "streaming/h264_encoder.h"
#include "support/loopback_server_services.h"
#include "support/pairing.h"
#include "support/phone_decoder.h"

namespace velorine::testing {

EndToEndHost::EndToEndHost(Options options)
    : registry_(std::make_shared<server::DeviceRegistry>(std::make_shared<server::MemoryKeychainStore>())) {
  auto services = loopbackServerServices(queue_, main_, registry_);
  // The lambda holds its own reference to the capture queue, not `this`, so a streamer never
  // reaches back into the host object.
  services.makeStreamer = [capture = capture_, makeAudioCapture = std::move(options.makeAudioCapture)](
                              const streaming::ScreenStreamer::Config& config,
                              streaming::ScreenStreamer::Callbacks callbacks) {
    streaming::ScreenStreamer::Environment environment;
    environment.queue = capture;
    environment.makeEncoder = [](const streaming::VideoEncoderSettings& settings) {
      return streaming::H264Encoder::create(settings);
    };
    environment.makeAudioCapture = makeAudioCapture;
    return streaming::ScreenStreamer::create(config, std::move(environment), std::move(callbacks));
  };
  server_ = server::HostServer::create(std::move(services));
  device_ = pairDirectly(*registry_, "iPhone", base::Bytes(32, 7));
  server::HostServer::Target target;
  // The bounds are read before `options.screen` is moved into the target below; a 64 by 64 screen
  // gives {0, 0, 64, 64}.
  target.bounds = {0, 0, static_cast<double>(options.screen.pixelWidth),
                   static_cast<double>(options.screen.pixelHeight)};
  target.source = std::move(options.screen);
  server_->setTarget(target);
  queue_->sync([&] {
    listener_ = protocol::TlsListener::create(queue_->context(),
                                              protocol::tlsParameters(registry_->credentials()).value());
    // Set before listening starts, so no connection can arrive without a handler.
    listener_->onTransport([this](std::shared_ptr<protocol::TlsTransport> transport) {
      server_->accept(std::shared_ptr<protocol::Transport>(std::move(transport)));
    });
    // Port 0 lets the system pick a free one, which is why the port is read back only after
    // `listen`.
    EXPECT_FALSE(listener_->listen(asio::ip::address_v4::loopback(), 0));
    port_ = listener_->port();
  });
}

EndToEndHost::~EndToEndHost() {
  // The accept handler uses `this` and `server_`, so the listener stops on its own queue before
  // the server is released.
  queue_->sync([&] { listener_->stop(); });
  stopAndRelease(server_, *queue_);
}

std::unique_ptr<Phone> Phone::connect(const EndToEndHost& host, std::string* why) {
  const auto& device = host.device();
  auto client = TestClient::connect("127.0.0.1", host.port(), {.identity = device.id, .key = device.key}, why);
  if (!client) return nullptr;
  return std::unique_ptr<Phone>(new Phone(std::move(client), device));
}

bool Phone::send(const protocol::ClientMessage& message) {
  // A message that cannot be encoded gives false and nothing is sent.
  const auto json = protocol::sharedEncoder().encode(message);
  return json && client_->sendFrame(protocol::FrameKind::control, base::asBytes(json.value()));
}

std::optional<Phone::Incoming> Phone::next(std::chrono::milliseconds timeout) {
  auto read = client_->readFrame(timeout);
  if (read.status != TestClient::ReadStatus::frame) return std::nullopt;
  Incoming incoming;
  // Video payloads are binary and return here; a frame of any other kind is decoded as a control
  // message.
  if (read.frame.kind == static_cast<std::uint8_t>(protocol::FrameKind::video)) {
    incoming.video = parseVideoFrame(read.frame.payload);
    return incoming;
  }
  auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(base::ByteView(read.frame.payload));
  if (!message) {
    ADD_FAILURE() << "the phone cannot read a control message: " << message.error();
    return std::nullopt;
  }
  controls_.emplace_back(protocol::caseName(message.value()));
  // Answered here so that `next` and `readUntil` both authenticate without the test's help.
  if (auto* challenge = std::get_if<protocol::server::AuthenticationChallenge>(&message.value())) {
    EXPECT_TRUE(send(helloMessage(device_, challenge->value)));
  }
  incoming.message = std::move(message.value());
  return incoming;
}

bool Phone::readUntil(const std::function<bool(const Incoming&)>& done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each wait uses the default five seconds, so a silence that long ends the read even with time
    // left in `within`. The deadline is checked only between frames: a wait begun just before 20 s
    // can last until nearly 25 s.
    const auto incoming = next();
    if (!incoming) return false;
    if (incoming->video) {
      ++videoFrames;
      if (!send(protocol::client::FrameAck{incoming->video->seq})) return false;
    }
    if (const auto* packet = messageOf<protocol::server::Audio>(*incoming)) {
      audio.push_back(packet->value);
      if (acknowledgesAudio && !send(protocol::client::AudioAck{packet->value.seq})) return false;
    }
    // Checked last, so the frame that satisfies `done` has already been counted and acknowledged.
    if (done(*incoming)) return true;
  }
  return false;
}

bool isSharing(const Phone::Incoming& incoming) {
  const auto* status = messageOf<protocol::server::Status>(incoming);
  return status && status->sharing;
}

}  // namespace velorine::testing
