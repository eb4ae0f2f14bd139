// A hostile LAN against the sharing host, for a bounded time, through the real server on loopback (its
// own TLS listener, registry, stream session and remote input), while a good phone connects:
//   - proof guessing: peers that know the pairing code (it was on screen) pass TLS and send `hello` with
//     the paired phone's identity and a guessed proof, over and over;
//   - toggles: a paired client that sends `audioEnabled` on, off, on… and repeated `hello` in bursts,
//     each of which asks for a new stream of the shared (synthetic) picture;
//   - text: the same client sends texts of a million characters and texts at the bound.
// Halfway through, the good phone connects (and becomes the client); it then pings the host until the
// attacks end. Prints the phone's time from connect() to `welcome`, its worst ping round trip, the host's
// peak and settled resident memory, and its descriptors.
//
// Input goes to a sink that only counts (a phone on loopback cannot reach a desktop); pictures go to an
// encoder that answers at once. The attackers' own sockets are this process's too: "host fds" is measured
// once they are gone. Build with optimisation and without sanitizers for meaningful figures.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file_limit.h"
#include "base/serial_queue.h"
#include "control/input_sink.h"
#include "protocol/auth.h"
#include "protocol/coding.h"
#include "protocol/constants.h"
#include "server/device_registry.h"
#include "server/host_server.h"
#include "server/remote_input.h"
#include "streaming/screen_streamer.h"
#include "support/fake_video_encoder.h"
#include "support/flood_peers.h"
#include "support/loopback_server_services.h"
#include "support/test_client.h"

namespace velorine::server {
namespace {

using namespace std::chrono_literals;
using velorine::testing::loopbackServerServices;
using velorine::testing::openDescriptors;
using velorine::testing::PortAdvertiser;
using velorine::testing::residentKiB;
using velorine::testing::stopAndRelease;
using velorine::testing::TestClient;
using Clock = std::chrono::steady_clock;

constexpr auto kAttack = 6s;        // how long the attacks run
constexpr auto kPhoneAfter = 3s;    // when the good phone connects
constexpr int kProofGuessers = 4;
constexpr int kToggleBurst = 2000;  // `audioEnabled` per burst
constexpr int kHelloBurst = 1000;   // repeated `hello` per burst

// Counts what it is asked to type and posts nothing.
class CountingInputSink final : public control::InputSink {
 public:
  std::atomic<std::size_t> typedBytes{0};

  control::Rect displayBounds() const override { return bounds_; }
  void setDisplayBounds(const control::Rect& bounds) override { bounds_ = bounds; }
  control::Point position() override { return bounds_.center(); }
  control::ModifierFlags modifierFlags() const override { return {}; }
  void moveBy(double, double) override {}
  void move(control::Point) override {}
  void moveTo(double, double, const std::optional<protocol::PencilSample>&) override {}
  void button(protocol::MouseButton, bool) override {}
  void click(protocol::MouseButton, std::int64_t) override {}
  void scroll(double, double, protocol::ScrollPhase) override {}
  void key(std::uint16_t, bool) override {}
  void shortcut(std::uint16_t, protocol::KeyModifiers) override {}
  bool typeText(std::string_view text) override {
    typedBytes += text.size();
    return true;
  }
  bool typeGuardedText(std::string_view text, const std::function<bool()>& condition) override {
    return condition && condition() && typeText(text);
  }
  void releaseAll() override {}

 private:
  control::Rect bounds_{0, 0, 1920, 1080};
};

class Host {
 public:
  Host() {
    auto services = loopbackServerServices(queue_, main_, registry);
    services.input = input;
    services.isTrusted = [] { return true; };
    services.makeAdvertiser = [port = port_](ServiceAdvertiser::EventHandler) {
      return std::make_unique<PortAdvertiser>(port);
    };
    services.makeStreamer = [capture = capture_](const streaming::ScreenStreamer::Config& config,
                                                 streaming::ScreenStreamer::Callbacks callbacks) {
      streaming::ScreenStreamer::Environment environment;
      environment.queue = capture;
      auto encoded = std::make_shared<velorine::testing::EncoderLog>();
      encoded->answerAtOnce = true;
      environment.makeEncoder = velorine::testing::FakeVideoEncoder::factory(std::move(encoded));
      return streaming::ScreenStreamer::create(config, std::move(environment), std::move(callbacks));
    };
    server_ = HostServer::create(std::move(services));
    phone = pair("phone");
    rogue = pair("rogue");
    if (auto error = server_->start("MAC-BENCH", "bench", 0)) {
      std::fprintf(stderr, "could not listen: %s\n", error->description().c_str());
      std::exit(1);
    }
    HostServer::Target target;
    target.source = streaming::SyntheticSource{64, 64, [](const protocol::UnitRect&) {
                                                 return std::optional(streaming::PixelBuffer::allocate(64, 64));
                                               }};
    target.bounds = {0, 0, 1920, 1080};
    server_->setTarget(target);
    server_->setInputAllowed(true);
    portValue_ = queue_->sync([&] { return *port_; });
  }
  ~Host() { stopAndRelease(server_, *queue_); }
  std::uint16_t port() const { return portValue_; }
  void settle() {
    queue_->sync([] {});
    capture_->sync([] {});
  }

  std::shared_ptr<DeviceRegistry> registry = std::make_shared<DeviceRegistry>(std::make_shared<MemoryKeychainStore>());
  std::shared_ptr<CountingInputSink> input = std::make_shared<CountingInputSink>();
  DeviceRegistry::Device phone;
  DeviceRegistry::Device rogue;

 private:
  DeviceRegistry::Device pair(const std::string& name) {
    const auto code = registry->pairingCode();
    const base::Bytes challenge(32, 1);
    return registry
        ->pair(name, code.id,
               protocol::hmacSha256(code.key, protocol::authenticationTranscript(challenge, false, code.id)).value(),
               challenge)
        .value();
  }

  std::shared_ptr<base::SerialQueue> queue_ = std::make_shared<base::SerialQueue>("dev.velorine.server");
  std::shared_ptr<base::SerialQueue> main_ = std::make_shared<base::SerialQueue>("main");
  std::shared_ptr<base::SerialQueue> capture_ = std::make_shared<base::SerialQueue>("dev.velorine.capture");
  std::shared_ptr<std::uint16_t> port_ = std::make_shared<std::uint16_t>(0);
  std::uint16_t portValue_ = 0;
  std::shared_ptr<HostServer> server_;
};

std::optional<protocol::ServerMessage> read(TestClient& client, std::chrono::milliseconds timeout = 10'000ms) {
  for (;;) {
    const auto frame = client.readFrame(timeout);
    if (frame.status != TestClient::ReadStatus::frame) return std::nullopt;
    if (frame.frame.kind != static_cast<std::uint8_t>(protocol::FrameKind::control)) continue;  // video
    auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(base::ByteView(frame.frame.payload));
    if (!message) return std::nullopt;
    return std::move(message.value());
  }
}

bool send(TestClient& client, const protocol::ClientMessage& message) {
  return client.sendFrame(protocol::FrameKind::control, base::asBytes(protocol::sharedEncoder().encode(message).value()));
}

// A connection that passed TLS as `identity` and got its challenge; the `hello` that answers it.
std::unique_ptr<TestClient> connectAs(const Host& host, const DeviceRegistry::Device& device,
                                      protocol::ClientMessage& hello) {
  auto client = TestClient::connect("127.0.0.1", host.port(), {.identity = device.id, .key = device.key, .timeout = 10'000ms});
  if (!client) return nullptr;
  const auto challenge = read(*client);
  if (!challenge || !std::holds_alternative<protocol::server::AuthenticationChallenge>(*challenge)) return nullptr;
  const auto& value = std::get<protocol::server::AuthenticationChallenge>(*challenge).value;
  hello = protocol::client::Hello{
      protocol::kProtocolVersion, device.name, device.id,
      protocol::hmacSha256(device.key, protocol::authenticationTranscript(value, true, device.id)).value()};
  return client;
}

struct Sampler {
  std::atomic<bool> running{true};
  std::atomic<long> peakKiB{0};
  std::atomic<int> peakFds{0};
  std::thread thread{[this] {
    while (running) {
      peakKiB = std::max<long>(peakKiB, residentKiB());
      peakFds = std::max(peakFds.load(), openDescriptors());
      std::this_thread::sleep_for(5ms);
    }
  }};
  ~Sampler() {
    running = false;
    thread.join();
  }
};

}  // namespace
}  // namespace velorine::server

int main() {
  using namespace velorine;
  using namespace velorine::server;
  if (const auto limit = base::raiseOpenFileLimit(); !limit) {
    std::fprintf(stderr, "cannot raise the file limit: %s\n", limit.error().message().c_str());
    return 1;
  }
  Host host;
  host.settle();
  const long startKiB = residentKiB();
  const int startFds = openDescriptors();
  Sampler sampler;
  const auto end = Clock::now() + kAttack;

  std::atomic<long> guesses{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < kProofGuessers; ++i) {
    attackers.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i));
      while (Clock::now() < end) {
        const auto code = host.registry->pairingCode();
        auto peer = TestClient::connect("127.0.0.1", host.port(), {.identity = code.id, .key = code.key, .timeout = 2000ms});
        if (!peer || !read(*peer, 2000ms)) continue;
        base::Bytes proof(32);
        for (auto& byte : proof) byte = static_cast<std::uint8_t>(random());
        send(*peer, protocol::client::Hello{protocol::kProtocolVersion, "guess", host.phone.id, proof});
        peer->waitForClose(2000ms);
        ++guesses;
      }
    });
  }

  std::atomic<bool> phoneIn{false};
  std::atomic<long> toggles{0};
  std::atomic<long> hellos{0};
  std::atomic<long> texts{0};
  attackers.emplace_back([&] {
    const std::string huge(1'000'000, 'x');
    const std::string atBound(RemoteInput::kMaxTextCharacters, 'y');
    // Until the good phone takes the client's place; the phone keeps it.
    while (Clock::now() < end && !phoneIn) {
      protocol::ClientMessage hello;
      auto rogue = connectAs(host, host.rogue, hello);
      if (!rogue || !send(*rogue, hello)) continue;
      while (Clock::now() < end) {
        bool ok = true;
        for (int i = 0; ok && i < kToggleBurst; ++i) ok = send(*rogue, protocol::client::AudioEnabled{i % 2 == 0});
        toggles += kToggleBurst;
        for (int i = 0; ok && i < kHelloBurst; ++i) ok = send(*rogue, hello);
        hellos += kHelloBurst;
        ok = ok && send(*rogue, protocol::client::Text{huge, std::nullopt}) &&
             send(*rogue, protocol::client::Text{atBound, std::nullopt});
        texts += 2;
        if (!ok) break;
      }
      if (Clock::now() < end) std::this_thread::sleep_for(500ms);
    }
  });

  std::this_thread::sleep_for(kPhoneAfter);
  const auto connectStart = Clock::now();
  protocol::ClientMessage hello;
  double toWelcome = -1;
  double worstPing = -1;
  int pings = 0;
  phoneIn = true;
  auto phone = connectAs(host, host.phone, hello);
  if (phone && send(*phone, hello)) {
    if (const auto welcome = read(*phone); welcome && std::holds_alternative<protocol::server::Welcome>(*welcome)) {
      toWelcome = std::chrono::duration<double, std::milli>(Clock::now() - connectStart).count();
    }
    while (toWelcome >= 0 && Clock::now() < end + 500ms) {
      const double t = static_cast<double>(++pings);
      const auto sent = Clock::now();
      if (!send(*phone, protocol::client::Ping{t})) break;
      bool answered = false;
      while (!answered) {
        const auto message = read(*phone, 20'000ms);
        if (!message) break;
        if (const auto* pong = std::get_if<protocol::server::Pong>(&*message)) answered = pong->t == t;
      }
      if (!answered) {
        worstPing = -1;
        break;
      }
      worstPing = std::max(worstPing, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      std::this_thread::sleep_for(20ms);
    }
  }
  for (auto& attacker : attackers) attacker.join();
  phone.reset();
  std::this_thread::sleep_for(1s);
  host.settle();
  const long settledKiB = residentKiB();
  const int settledFds = openDescriptors();

  std::printf("attacks for %lld s: %ld proof guesses, %ld audioEnabled, %ld repeated hello, %ld texts "
              "(%zu characters typed)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kAttack).count()), guesses.load(),
              toggles.load(), hellos.load(), texts.load(), host.input->typedBytes.load());
  std::printf("good phone: connect() to welcome %8.2f ms, worst ping %8.2f ms over %d pings\n", toWelcome, worstPing,
              pings);
  std::printf("host RSS:   start %7.1f MiB   peak %7.1f MiB   settled %7.1f MiB\n", startKiB / 1024.0,
              sampler.peakKiB / 1024.0, settledKiB / 1024.0);
  std::printf("host fds:   start %5d   peak (with the attackers' own) %5d   settled %5d\n", startFds,
              sampler.peakFds.load(), settledFds);
  return toWelcome < 0 || worstPing < 0 ? 1 : 0;
}
