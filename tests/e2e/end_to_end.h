#pragma once

// The whole host server on loopback over real TLS, streaming a synthetic screen with the real H.264 encoder,
// and the paired phone's side of it: the pieces every end-to-end test starts from.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/serial_queue.h"
#include "protocol/client_message.h"
#include "protocol/media_frames.h"
#include "protocol/server_message.h"
#include "server/device_registry.h"
#include "streaming/audio_capture_driver.h"
#include "streaming/capture_source.h"
#include "support/test_client.h"

namespace velorine::control {
class PrivacyShield;
}
namespace velorine::protocol {
class TlsListener;
}
namespace velorine::server {
class HostServer;
}
namespace velorine::control {
class ClipboardSink;
}

namespace velorine::testing {

class EndToEndHost {
 public:
  struct Options {
    streaming::SyntheticSource screen;
    // The system's sound; empty: asking for sound ends it at once.
    streaming::AudioCaptureFactory makeAudioCapture;
    // The desktop clipboard, used on the main queue; none: the host has no clipboard.
    std::shared_ptr<control::ClipboardSink> clipboard;
    // The privacy curtain, made on the host's main thread (which it is given); empty: none.
    std::function<std::shared_ptr<control::PrivacyShield>(std::shared_ptr<base::Executor> main)> makePrivacy;
  };

  // Pairs one phone with the registry, shares `screen` and listens on a free loopback port.
  explicit EndToEndHost(Options options);
  ~EndToEndHost();
  EndToEndHost(const EndToEndHost&) = delete;
  EndToEndHost& operator=(const EndToEndHost&) = delete;

  std::uint16_t port() const { return port_; }
  const server::DeviceRegistry::Device& device() const { return device_; }
  // The streamers' queue, where their sound captures are made and deliver.
  base::SerialQueue& capture() { return *capture_; }
  // Where the server's main-thread work runs (the clipboard is used there).
  base::SerialQueue& main() { return *main_; }
  server::HostServer& server() { return *server_; }
  // The remote-input switch, as the host application sets it.
  void setInputAllowed(bool allowed);

 private:
  std::shared_ptr<base::SerialQueue> queue_ = std::make_shared<base::SerialQueue>("dev.velorine.server");
  std::shared_ptr<base::SerialQueue> main_ = std::make_shared<base::SerialQueue>("main");
  std::shared_ptr<base::SerialQueue> capture_ = std::make_shared<base::SerialQueue>("dev.velorine.capture");
  std::shared_ptr<server::DeviceRegistry> registry_;
  server::DeviceRegistry::Device device_;
  std::shared_ptr<server::HostServer> server_;
  std::shared_ptr<protocol::TlsListener> listener_;
  std::uint16_t port_ = 0;
};

// The paired phone: it answers the host's challenge with `hello` and reads what the host sends, as the phone
// does. Blocking, on the test's thread.
class Phone {
 public:
  // One frame from the host: a control message or a video frame.
  struct Incoming {
    std::optional<protocol::ServerMessage> message;
    std::optional<protocol::VideoFrame> video;
  };

  // Connects over TLS with the paired phone's key; null and why when it could not.
  static std::unique_ptr<Phone> connect(const EndToEndHost& host, std::string* why);

  bool send(const protocol::ClientMessage& message);
  // The next frame; none when nothing came within `timeout`, the connection ended or the frame is not one a
  // phone can read (a failure of the test). The challenge is answered before it is returned.
  std::optional<Incoming> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until `done` holds for a frame read, answering as the phone does: every video frame is counted in
  // `videoFrames` and acknowledged, every audio packet kept in `audio` and acknowledged while
  // `acknowledgesAudio`. False when `within` passed first, the stream ran dry or a reply could not be sent.
  bool readUntil(const std::function<bool(const Incoming&)>& done,
                 std::chrono::milliseconds within = std::chrono::seconds(20));
  // The case names of the control messages so far, in order.
  const std::vector<std::string>& controls() const { return controls_; }

  bool acknowledgesAudio = true;
  std::vector<protocol::AudioFrame> audio;
  int videoFrames = 0;

 private:
  Phone(std::unique_ptr<TestClient> client, server::DeviceRegistry::Device device)
      : client_(std::move(client)), device_(std::move(device)) {}

  std::unique_ptr<TestClient> client_;
  server::DeviceRegistry::Device device_;
  std::vector<std::string> controls_;
};

// Whether a frame is the `status` that says the screen is shared.
bool isSharing(const Phone::Incoming& incoming);
// A message of type M, or null.
template <class M>
const M* messageOf(const Phone::Incoming& incoming) {
  return incoming.message ? std::get_if<M>(&*incoming.message) : nullptr;
}

}  // namespace velorine::testing
