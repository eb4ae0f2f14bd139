// A phone types a 200-character guarded text while the screen streams at 60 pictures a second, with logind
// (python3-dbusmock's, on a private system bus) taking 0.2 s to answer every call. Guarded typing asks whether
// the session is unlocked before the first key, around every chunk and before every Return, on the server
// queue, where pongs and video frames go out too. Prints how long the phone waited for its pongs (pings every
// 10 ms) and the longest gap between two video frames, from the text's sending until its typing is done and
// for a second after.

#include <unistd.h>

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "base/serial_queue.h"
#include "control/input_injector.h"
#include "fakes/recording_event_poster.h"
#include "platform/logind/logind_session_control.h"
#include "protocol/auth.h"
#include "protocol/coding.h"
#include "protocol/constants.h"
#include "protocol/tls_context.h"
#include "protocol/tls_listener.h"
#include "server/device_registry.h"
#include "server/host_server.h"
#include "streaming/display_capture_driver.h"
#include "streaming/h264_encoder.h"
#include "support/dbus_mock.h"
#include "support/loopback_server_services.h"
#include "support/test_client.h"

namespace velorine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The same width and height go to the synthetic picture, the injector's display bounds and the
// server's target, so the streamed picture and the input coordinates describe one display. Change
// them here and nowhere else.
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFramesPerSecond = 60;

// A display that delivers a new picture 60 times a second on the capture queue: a bar moves across it.
class SixtyHertzCapture final : public streaming::DisplayCaptureDriver,
                                public std::enable_shared_from_this<SixtyHertzCapture> {
 public:
  // The output is held weakly, so this capture never keeps it alive; once the output is gone, the
  // next tick ends the series by itself.
  SixtyHertzCapture(std::weak_ptr<streaming::CaptureOutput> output, std::shared_ptr<base::Executor> queue)
      : output_(std::move(output)), queue_(std::move(queue)) {}

  // Reports success right after posting the first tick, without waiting for a picture. The start
  // time is set inside the posted task, so it is touched only on the capture queue, like the
  // timer. Because of shared_from_this, the object must already be owned by a shared_ptr.
  void start(const streaming::CaptureConfiguration&, Completion done) override {
    queue_->post([self = shared_from_this()] {
      self->started_ = Clock::now();
      self->tick(0);
    });
    done(std::nullopt);
  }
  void updateFilter(Completion done) override { done(std::nullopt); }
  void updateConfiguration(const streaming::CaptureConfiguration&, Completion done) override { done(std::nullopt); }
  // The cancel is posted because tick() assigns the timer on that queue; cancelling from the
  // caller's thread would race with it. Completion is reported without waiting for the posted
  // cancel to run.
  void stop(Completion done) override {
    queue_->post([self = shared_from_this()] { self->timer_.cancel(); });
    done(std::nullopt);
  }

 private:
  // Draws and delivers picture n, then schedules picture n + 1, so one call keeps the series going
  // until the timer is cancelled, the output disappears or this object is destroyed.
  void tick(std::uint64_t n) {
    if (auto output = output_.lock()) {
      auto picture = streaming::PixelBuffer::allocate(kWidth, kHeight);
      // The bar moves 8 pixels per picture and wraps after 80 of them: n = 79 gives 632, where
      // only 8 of its 16 columns fit in the row, and n = 80 gives 0 again.
      const int bar = static_cast<int>(n * 8 % kWidth);
      for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* row = picture.row(y);
        for (int x = 0; x < kWidth; ++x) {
          const bool lit = x >= bar && x < bar + 16;
          row[4 * x] = lit ? 255 : 40;
          // The cast keeps the low eight bits, so this gradient restarts at row 256 of the 360.
          row[4 * x + 1] = static_cast<std::uint8_t>(y);
          row[4 * x + 2] = 90;
          row[4 * x + 3] = 255;
        }
      }
      // The timestamp comes from the picture number, not from the clock: picture 90 is stamped 1.5
      // s even if it was delivered late.
      output->captureDidOutputScreen({streaming::FrameStatus::complete, std::move(picture),
                                      static_cast<double>(n) / kFramesPerSecond});
    } else {
      return;
    }
    // Each due time is counted from the start and not from the previous tick, so neither rounding
    // nor a late tick adds up: n = 0 is due at 16,666 µs and n = 59 at exactly 1,000,000 µs. A
    // late tick just shortens the next wait.
    const auto due = started_ + std::chrono::microseconds(1'000'000 * (n + 1) / kFramesPerSecond);
    // The callback holds a weak pointer, so a pending timer does not prolong the life of the
    // capture.
    timer_ = queue_->postAfter(due - Clock::now(), [weak = weak_from_this(), n] {
      if (auto self = weak.lock()) self->tick(n + 1);
    });
  }

  std::weak_ptr<streaming::CaptureOutput> output_;
  std::shared_ptr<base::Executor> queue_;
  Clock::time_point started_;
  base::Timer timer_;
};

// The injector and the poster it types into; both belong to the server queue.
struct Typing {
  // The poster has to stay declared before the injector, which is constructed from it: members are
  // built in declaration order and destroyed in reverse.
  fakes::RecordingEventPoster poster;
  control::InputInjector injector;
  explicit Typing(const base::Executor& queue) : injector(poster, queue, {0, 0, kWidth, kHeight}) {}
};

// Opens a connection of its own for a single call and closes it again. The arguments pass through
// C varargs, so their types must match the signature exactly: "u" needs a 32-bit unsigned, "s" a
// char pointer and "b" an int, not a bool.
bool mockCall(const std::string& address, const char* path, const char* interface, const char* member,
              const char* signature, auto... args) {
  sd_bus* bus = nullptr;
  sd_bus_new(&bus);
  sd_bus_set_address(bus, address.c_str());
  // A connection opened by address must be told that its peer is a message bus, so that it
  // registers there before it calls a named service.
  sd_bus_set_bus_client(bus, 1);
  bool ok = sd_bus_start(bus) >= 0;
  sd_bus_error error{};
  ok = ok && sd_bus_call_method(bus, "org.freedesktop.login1", path, interface, member, &error, nullptr, signature,
                                args...) >= 0;
  // The message stays null when the connection itself failed to start, hence the "?".
  if (!ok) std::fprintf(stderr, "%s: %s\n", member, error.message ? error.message : "?");
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return ok;
}

// Picks the nearest rank without interpolating: for four values, p = 0.5 gives 1.5 + 0.5 = index
// 2, and p = 1.0 gives 3.5, cut to index 3, the largest. An empty list gives 0. The values are
// taken by copy because they get sorted.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Sets up the mock, the server and the phone in that order, warms up, measures, prints and tears
// down. It returns 1 when the setup, the connection or a message fails; the measured times are
// only printed and never affect the result.
int run() {
  // Used only in the printed summary; changing it does not change how long the mock waits.
  constexpr double delay = 0.2;  // the template's
  std::string why;
  auto bus = testing::DbusMock::start(VELORINE_SLOW_LOGIND_TEMPLATE, "org.freedesktop.login1", why);
  if (!bus) {
    std::fprintf(stderr, "no logind mock: %s\n", why.c_str());
    return 1;
  }
  const char* kMock = "org.freedesktop.DBus.Mock";
  // Python that the mock runs as the body of GetSessionByPID: whatever process ID is asked about,
  // the answer is session c1, which AddSession is asked to create.
  const std::string code = "ret = '/org/freedesktop/login1/session/c1'";
  const std::string user = "user" + std::to_string(getuid());
  if (!mockCall(bus->address(), "/org/freedesktop/login1", kMock, "AddSession", "ssusb", "c1", "seat0",
                static_cast<std::uint32_t>(getuid()), user.c_str(), 1) ||
      !mockCall(bus->address(), "/org/freedesktop/login1", kMock, "AddMethod", "sssss",
                "org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o", code.c_str())) {
    return 1;
  }
  auto session = std::make_shared<platform::LogindSessionControl>(bus->address(), [] { return false; });

  auto queue = std::make_shared<base::SerialQueue>("dev.velorine.server");
  auto main = std::make_shared<base::SerialQueue>("main");
  auto capture = std::make_shared<base::SerialQueue>("dev.velorine.capture");
  auto registry = std::make_shared<server::DeviceRegistry>(std::make_shared<server::MemoryKeychainStore>());
  auto services = testing::loopbackServerServices(queue, main, registry);
  auto typing = std::make_shared<Typing>(*queue);
  // An aliasing pointer: it points at the injector but shares ownership of the whole Typing, so
  // the poster lives as long as the server holds its input.
  services.input = std::shared_ptr<control::InputSink>(typing, &typing->injector);
  services.session = session;
  services.isTrusted = [] { return true; };
  // Only the display is synthetic here; pictures still go through the H.264 encoder, so its work
  // is part of the run.
  services.makeStreamer = [capture](const streaming::ScreenStreamer::Config& config,
                                    streaming::ScreenStreamer::Callbacks callbacks) {
    streaming::ScreenStreamer::Environment environment;
    environment.queue = capture;
    environment.makeEncoder = [](const streaming::VideoEncoderSettings& settings) {
      return streaming::H264Encoder::create(settings);
    };
    environment.makeDisplayCapture = [](const streaming::DisplayInfo&, std::weak_ptr<streaming::CaptureOutput> output,
                                        std::shared_ptr<base::Executor> on) {
      return std::make_shared<SixtyHertzCapture>(std::move(output), std::move(on));
    };
    return streaming::ScreenStreamer::create(config, std::move(environment), std::move(callbacks));
  };
  auto server = server::HostServer::create(std::move(services));
  const auto pairing = registry->pairingCode();
  // Pairs directly with the registry instead of over a connection. The proof is an HMAC under the
  // pairing key over this challenge; the resulting device supplies the identity and key for both
  // TLS and the later hello.
  const base::Bytes challenge(32, 7);
  const auto device =
      registry
          ->pair("iPhone", pairing.id,
                 protocol::hmacSha256(pairing.key, protocol::authenticationTranscript(challenge, false, pairing.id))
                     .value(),
                 challenge)
          .value();
  server::HostServer::Target target;
  target.bounds = {0, 0, kWidth, kHeight};
  target.source = streaming::DisplaySource{{1, kWidth, kHeight}, 1};
  server->setTarget(target);
  server->setInputAllowed(true);
  std::shared_ptr<protocol::TlsListener> listener;
  std::uint16_t port = 0;
  // The listener runs on the server queue's context, so it is created and started there. Waiting
  // for the block guarantees that the port is filled in before the phone connects; port 0 lets the
  // system choose a free one.
  queue->sync([&] {
    listener =
        protocol::TlsListener::create(queue->context(), protocol::tlsParameters(registry->credentials()).value());
    listener->onTransport([server](std::shared_ptr<protocol::TlsTransport> transport) {
      server->accept(std::shared_ptr<protocol::Transport>(std::move(transport)));
    });
    static_cast<void>(listener->listen(asio::ip::address_v4::loopback(), 0));
    port = listener->port();
  });

  auto phone = testing::TestClient::connect("127.0.0.1", port, {.identity = device.id, .key = device.key}, &why);
  if (!phone) {
    std::fprintf(stderr, "the phone could not connect: %s\n", why.c_str());
    return 1;
  }
  auto send = [&](const protocol::ClientMessage& message) {
    const auto json = protocol::sharedEncoder().encode(message);
    return json && phone->sendFrame(protocol::FrameKind::control, base::asBytes(json.value()));
  };

  // Reads one frame: answers the challenge, acknowledges video (noting when it came) and notes pongs.
  std::vector<double> frameGaps;
  std::optional<Clock::time_point> lastFrame;
  // Send times by ping number. The pong echoes the number, and whole numbers this small are exact
  // in a double, so looking them up by equality works.
  std::map<double, Clock::time_point> pingsOut;
  std::vector<double> pongWaits;
  bool measuring = false;
  std::optional<double> marker;  // the ping sent right behind the text: its pong means the typing is done
  bool typed = false;
  const auto epoch = Clock::now();
  // Returns true on a timeout, which only means that nothing arrived, and false when the
  // connection ended, a message could not be decoded or a reply could not be sent. Messages of
  // other types are read and ignored.
  auto readOne = [&](std::chrono::milliseconds timeout) -> bool {
    auto read = phone->readFrame(timeout);
    if (read.status == testing::TestClient::ReadStatus::timeout) return true;
    if (read.status != testing::TestClient::ReadStatus::frame) return false;
    const auto now = Clock::now();
    if (read.frame.kind == static_cast<std::uint8_t>(protocol::FrameKind::video)) {
      const auto& p = read.frame.payload;
      // The sequence number is big-endian in the first four payload bytes: 0, 0, 1, 2 gives 258.
      const std::uint32_t seq = std::uint32_t(p.at(0)) << 24 | std::uint32_t(p.at(1)) << 16 |
                                std::uint32_t(p.at(2)) << 8 | p.at(3);
      // The last arrival is updated during the warm-up too, so the first recorded gap reaches back
      // to the last frame before the text.
      if (measuring && lastFrame) frameGaps.push_back(std::chrono::duration<double, std::milli>(now - *lastFrame).count());
      lastFrame = now;
      return send(protocol::client::FrameAck{seq});
    }
    auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(base::ByteView(read.frame.payload));
    if (!message) return false;
    if (auto* c = std::get_if<protocol::server::AuthenticationChallenge>(&message.value())) {
      const auto proof =
          protocol::hmacSha256(device.key, protocol::authenticationTranscript(c->value, true, device.id));
      return send(protocol::client::Hello{protocol::kProtocolVersion, "iPhone", device.id, proof.value()});
    }
    if (auto* pong = std::get_if<protocol::server::Pong>(&message.value())) {
      if (auto it = pingsOut.find(pong->t); it != pingsOut.end()) {
        pongWaits.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        // Answered pings are removed, so what is left in the map at the end is exactly the
        // unanswered ones.
        pingsOut.erase(it);
      }
      if (marker && pong->t == *marker) typed = true;
    }
    return true;
  };

  // Greeted and streaming for a second before the text goes.
  const auto warmUp = Clock::now() + 1s;
  // The handshake happens within this second as well: readOne() answers the challenge. The short
  // timeout lets the loop notice its deadline.
  while (Clock::now() < warmUp) {
    if (!readOne(5ms)) return 1;
  }
  if (!lastFrame) {
    std::fprintf(stderr, "no video within a second\n");
    return 1;
  }

  std::string text;
  // Every 50th character is a Return (i = 49, 99, 149, 199), so the text is four lines of 49
  // letters and ends with a Return.
  for (int i = 0; i < 200; ++i) text += static_cast<char>(i % 50 == 49 ? '\n' : 'a' + i % 26);
  measuring = true;
  auto nextPing = Clock::now();
  double pingNumber = 0;
  auto ping = [&] {
    const double t = ++pingNumber;
    // Noted before sending, so time spent blocked in the send counts as part of the wait.
    pingsOut[t] = Clock::now();
    return send(protocol::client::Ping{t}) ? std::optional(t) : std::nullopt;
  };
  const auto started = Clock::now();
  if (!send(protocol::client::Text{text, true})) return 1;
  marker = ping();
  std::optional<Clock::time_point> typedAt;
  // The limit ends the run if the marker's pong never comes; the typing time is then printed as
  // -1.
  while (Clock::now() < started + 60s) {
    if (typed && !typedAt) typedAt = Clock::now();
    if (typedAt && Clock::now() > *typedAt + 1s) break;
    if (Clock::now() >= nextPing) {
      if (!ping()) return 1;
      // Advances from the planned time, not from now, so pings delayed by a slow pass are caught
      // up one per pass and the average rate holds.
      nextPing += 10ms;
    }
    if (!readOne(1ms)) return 1;
  }
  for (const auto& [t, sent] : pingsOut) {  // pongs that never came count as waits until the end
    pongWaits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  // The poster belongs to the server queue, so its events are counted there.
  const std::size_t keysTyped = queue->sync([&] { return typing->poster.events.size(); });

  std::printf("logind answers each call after %.0f ms; 200-character guarded text typed in %.0f ms (%zu events)\n",
              delay * 1000,
              typedAt ? std::chrono::duration<double, std::milli>(*typedAt - started).count() : -1.0, keysTyped);
  std::printf("pong wait:  p50 %.2f ms  p99 %.2f ms  longest %.2f ms  (%zu pings)\n", percentile(pongWaits, 0.5),
              percentile(pongWaits, 0.99), percentile(pongWaits, 1.0), pongWaits.size());
  // n gaps lie between n + 1 frames, hence the + 1. Two intervals are 2000 / 60 = 33.3 ms, the gap
  // that one missing frame leaves.
  std::printf("frame gap:  p50 %.2f ms  p99 %.2f ms  longest %.2f ms  (%zu frames; two intervals = %.1f ms)\n",
              percentile(frameGaps, 0.5), percentile(frameGaps, 0.99), percentile(frameGaps, 1.0),
              frameGaps.size() + 1, 2000.0 / kFramesPerSecond);
  static_cast<void>(epoch);

  phone.reset();
  queue->sync([&] { listener->stop(); });
  testing::stopAndRelease(server, *queue);
  // Comes after the server's release and runs on the server queue, because the injector and poster
  // belong to that queue and should be let go there.
  queue->sync([&] { typing.reset(); });
  return 0;
}

}  // namespace
}  // namespace velorine

int main() { return velorine::run(); }
