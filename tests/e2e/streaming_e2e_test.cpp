// A paired phone says hello over real TLS on loopback and watches a synthetic screen: it is greeted,
// receives video frames, acknowledges them, decodes them as the phone does and finds the picture's colours;
// asking for a zoom area changes what it decodes.

#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>

#include "base/serial_queue.h"
#include "fakes/fake_cursor_provider.h"
#include "fakes/fake_input_sink.h"
#include "protocol/auth.h"
#include "protocol/coding.h"
#include "protocol/tls_context.h"
#include "protocol/tls_listener.h"
#include "server/device_registry.h"
#include "server/host_server.h"
#include "streaming/h264_encoder.h"
#include "support/phone_decoder.h"
#include "support/test_client.h"

namespace velorine::server {
namespace {

using velorine::testing::TestClient;

// Side of the square screen in pixels. halves() computes its offsets from it, so decoded pictures
// must have this size too, zoomed or not.
constexpr int kSide = 256;

// Left half red, right half blue; the zoom area is drawn as what it shows of that picture.
std::optional<streaming::PixelBuffer> render(const protocol::UnitRect& area) {
  auto buffer = streaming::PixelBuffer::allocate(kSide, kSide);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // The pixel's centre as a fraction of the whole picture's width. For the whole area, x = 127
      // gives 0.498 (red) and x = 128 gives 0.502 (blue); for an area from 0.5 with width 0.5, x =
      // 0 already gives 0.501, so all of it is blue.
      const double u = area.x + area.width * (x + 0.5) / kSide;
      std::uint8_t* pixel = buffer.row(y) + 4 * x;
      pixel[0] = u < 0.5 ? 0 : 220;   // blue
      pixel[2] = u < 0.5 ? 220 : 0;   // red
      pixel[3] = 255;
    }
  }
  return buffer;
}

// A host server with a real TLS listener and a real H.264 encoder, but a drawn screen and fake
// input and cursor. Its device is paired directly through the registry, so the test's connection
// starts as an already paired phone.
class StreamingEndToEnd {
 public:
  StreamingEndToEnd() {
    HostServer::Services services;
    services.queue = queue_;
    services.main = main_;
    services.registry = registry;
    services.input = std::make_shared<fakes::FakeInputSink>();
    services.cursor = std::make_shared<fakes::FakeCursorProvider>();
    // The queue is captured by value, so the function shares ownership of it and does not depend
    // on this object.
    services.makeStreamer = [capture = capture_](const streaming::ScreenStreamer::Config& config,
                                                 streaming::ScreenStreamer::Callbacks callbacks) {
      streaming::ScreenStreamer::Environment environment;
      environment.queue = capture;
      environment.makeEncoder = [](const streaming::VideoEncoderSettings& settings) {
        return streaming::H264Encoder::create(settings);
      };
      return streaming::ScreenStreamer::create(config, std::move(environment), std::move(callbacks));
    };
    server_ = HostServer::create(std::move(services));
    const auto code = registry->pairingCode();
    // Proof and challenge are both made here, so any fixed bytes serve. Pairing signs with the
    // code's key and id and passes false to the transcript; the later hello uses the device's key
    // and id and passes true.
    const base::Bytes challenge(32, 7);
    device = registry
                 ->pair("iPhone", code.id,
                        protocol::hmacSha256(code.key, protocol::authenticationTranscript(challenge, false, code.id)).value(),
                        challenge)
                 .value();
    HostServer::Target target;
    target.source = streaming::SyntheticSource{kSide, kSide, render};
    target.bounds = {0, 0, kSide, kSide};
    server_->setTarget(target);
    // The listener is built on the queue whose context it uses. sync returns only when the block
    // has run, so port_ is set before the constructor ends.
    queue_->sync([&] {
      listener_ = protocol::TlsListener::create(queue_->context(), protocol::tlsParameters(registry->credentials()).value());
      // The callback holds a plain `this`, which is why the destructor stops the listener before
      // the members go.
      listener_->onTransport([this](std::shared_ptr<protocol::TlsTransport> transport) {
        server_->accept(std::shared_ptr<protocol::Transport>(std::move(transport)));
      });
      // A false result means no error. Port 0 lets the system choose a free port, which is then
      // read back.
      EXPECT_FALSE(listener_->listen(asio::ip::address_v4::loopback(), 0));
      port_ = listener_->port();
    });
  }
  // The listener stops first, on its own queue, so that no new connection is handed to a server
  // that is being stopped.
  ~StreamingEndToEnd() {
    queue_->sync([&] { listener_->stop(); });
    server_->stop();
  }
  std::uint16_t port() const { return port_; }

  std::shared_ptr<DeviceRegistry> registry = std::make_shared<DeviceRegistry>(std::make_shared<MemoryKeychainStore>());
  // The paired identity and key; the test uses them both to open the connection and to sign its
  // hello.
  DeviceRegistry::Device device;

 private:
  std::shared_ptr<base::SerialQueue> queue_ = std::make_shared<base::SerialQueue>("dev.velorine.server");
  std::shared_ptr<base::SerialQueue> main_ = std::make_shared<base::SerialQueue>("main");
  std::shared_ptr<base::SerialQueue> capture_ = std::make_shared<base::SerialQueue>("dev.velorine.capture");
  std::shared_ptr<HostServer> server_;
  std::shared_ptr<protocol::TlsListener> listener_;
  std::uint16_t port_ = 0;
};

bool sendMessage(TestClient& client, const protocol::ClientMessage& message) {
  return client.sendFrame(protocol::FrameKind::control, base::asBytes(protocol::sharedEncoder().encode(message).value()));
}

// The colour in the middle of the left and of the right half, as (red, blue) pairs.
struct Halves {
  int leftRed, leftBlue, rightRed, rightBlue;
};
// Samples the middle row at a quarter and three quarters of the width, well away from the colour
// edge that compression blurs. With four bytes a pixel in blue, green, red, alpha order and no row
// padding, the left sample starts at (128 * 256 + 64) * 4 = 131328.
Halves halves(const base::Bytes& bgra) {
  auto at = [&](int x) { return &bgra.at(std::size_t((kSide / 2 * kSide + x) * 4)); };
  return {at(kSide / 4)[2], at(kSide / 4)[0], at(3 * kSide / 4)[2], at(3 * kSide / 4)[0]};
}

TEST(StreamingEndToEndTest, APhoneIsGreetedThenDecodesTheScreenAndItsZoomArea) {
  StreamingEndToEnd host;
  std::string why;
  auto client = TestClient::connect("127.0.0.1", host.port(), {.identity = host.device.id, .key = host.device.key}, &why);
  ASSERT_NE(client, nullptr) << why;

  std::vector<std::string> controls;
  protocol::ServerMessage first;
  // One decoder serves the whole connection, since later H.264 frames can build on earlier ones.
  velorine::testing::PhoneDecoder decoder;
  bool zoomed = false;
  bool sawWhole = false;
  bool sawZoom = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The time limit is checked only between frames; a read that brings no frame fails the test by
  // itself.
  while (!(sawWhole && sawZoom) && std::chrono::steady_clock::now() < deadline) {
    const auto read = client->readFrame();
    ASSERT_EQ(read.status, TestClient::ReadStatus::frame);
    if (read.frame.kind == static_cast<std::uint8_t>(protocol::FrameKind::control)) {
      auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(base::ByteView(read.frame.payload));
      ASSERT_TRUE(message);
      controls.emplace_back(protocol::caseName(message.value()));
      if (auto* challenge = std::get_if<protocol::server::AuthenticationChallenge>(&message.value())) {
        const auto proof = protocol::hmacSha256(host.device.key, protocol::authenticationTranscript(
                                                                     challenge->value, true, host.device.id)).value();
        ASSERT_TRUE(sendMessage(*client, protocol::client::Hello{8, "iPhone", host.device.id, proof}));
      }
      continue;
    }
    // The three are the challenge and two welcomes, whose order is checked at the end.
    ASSERT_GE(controls.size(), 3u) << "video before the greeting";
    const auto frame = velorine::testing::parseVideoFrame(read.frame.payload);
    // Each video frame is acknowledged before decoding, including those that yield no picture.
    ASSERT_TRUE(sendMessage(*client, protocol::client::FrameAck{frame.seq}));
    const auto pixels = decoder.decode(frame);
    if (pixels.empty()) continue;
    const Halves seen = halves(pixels);
    // The frame's own viewport decides what to expect, so whole-screen frames still on their way
    // after the zoom request are judged correctly.
    if (frame.viewport.width > 0.99) {
      // Red on the left, blue on the right.
      EXPECT_GT(seen.leftRed, 180);
      // The source colours are 220 and 0; the limits of 180 and 40 leave room for colour
      // conversion and lossy coding.
      EXPECT_LT(seen.leftBlue, 40);
      EXPECT_GT(seen.rightBlue, 180);
      EXPECT_LT(seen.rightRed, 40);
      sawWhole = true;
      // Asked once, and only after a whole picture was seen, so both states are checked in that
      // order.
      if (!zoomed) {
        // The right half: all blue once it takes effect.
        ASSERT_TRUE(sendMessage(*client, protocol::client::Viewport{0.5, 0, 0.5, 0.5}));
        zoomed = true;
      }
    } else {
      EXPECT_NEAR(frame.viewport.x, 0.5, 1e-4);
      EXPECT_NEAR(frame.viewport.width, 0.5, 1e-4);
      // The left half is the telling one: its sample at x = 64 now shows 0.626 of the picture's
      // width and turns from red to blue, while the right half was blue before.
      EXPECT_GT(seen.leftBlue, 180);
      EXPECT_LT(seen.leftRed, 40);
      sawZoom = true;
    }
  }
  EXPECT_TRUE(sawWhole && sawZoom);
  ASSERT_GE(controls.size(), 3u);
  EXPECT_EQ(controls[0], "authenticationChallenge");
  EXPECT_EQ(controls[1], "welcome");
  EXPECT_EQ(controls[2], "welcome");
  // The status has no fixed place among the messages, so it is searched for.
  EXPECT_NE(std::find(controls.begin(), controls.end(), "status"), controls.end());
}

}  // namespace
}  // namespace velorine::server
