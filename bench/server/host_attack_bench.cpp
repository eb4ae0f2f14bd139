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
// Then a clipboard flood: the rogue phone, on an auxiliary connection, sends 60 `clipboard` messages of ten
// PNGs of 8192 x 8192 (10 MiB each) as fast as it can, while the good phone, the client, asks for the
// clipboard every 50 ms (a round trip through the main thread) and pings. Prints how the rogue's messages
// were answered and how long that took, the good phone's worst clipboard answer and ping, and the host's
// resident memory before, at the peak and 3 s after.
//
// Input goes to a sink that only counts (a phone on loopback cannot reach a desktop); pictures go to an
// encoder that answers at once. The main thread is a Qt event loop on the offscreen platform with the
// program's clipboard adapter, and the heap is set up and trimmed as the program does it. The attackers' own
// sockets are this process's too: "host fds" is measured once they are gone. Build with optimisation and
// without sanitizers for meaningful figures.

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

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>

#include "app/memory_return.h"
#include "app/ui/qt_clipboard.h"
#include "app/ui/qt_main_executor.h"
#include "base/file_limit.h"
#include "base/serial_queue.h"
#include "control/clipboard_content.h"
#include "control/input_sink.h"
#include "protocol/auth.h"
#include "protocol/coding.h"
#include "protocol/constants.h"
#include "protocol/quick_status.h"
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
constexpr int kClipboardMessages = 60;
constexpr int kPicturesPerMessage = 10;
constexpr int kPictureSide = 8192;
constexpr auto kClipboardAskEvery = 50ms;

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
  Host(std::shared_ptr<base::Executor> main, std::shared_ptr<control::ClipboardSink> clipboard) {
    auto services = loopbackServerServices(queue_, std::move(main), registry);
    services.input = input;
    services.clipboard = std::move(clipboard);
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


// A PNG of kPictureSide a side just under a tenth of the clipboard's bound: one colour, with a few rows of
// noise to make up the bytes.
base::Bytes floodPicture() {
  QImage image(kPictureSide, kPictureSide, QImage::Format_RGB32);
  image.fill(qRgb(30, 90, 160));
  std::mt19937 random(7);
  for (int rows = 40;; rows -= 4) {
    for (int y = 0; y < rows; ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y * (kPictureSide / rows)));
      for (int x = 0; x < kPictureSide; ++x) line[x] = random() | 0xff000000u;
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    if (png.size() <= static_cast<qsizetype>(control::kMaxClipboardBytes / kPicturesPerMessage) || rows <= 4) {
      const auto* begin = reinterpret_cast<const std::uint8_t*>(png.constData());
      return base::Bytes(begin, begin + png.size());
    }
    image.fill(qRgb(30, 90, 160));
  }
}

// The phone as the client, welcomed.
std::unique_ptr<TestClient> connectClient(const Host& host, const DeviceRegistry::Device& device) {
  protocol::ClientMessage hello;
  auto client = connectAs(host, device, hello);
  if (!client || !send(*client, hello)) return nullptr;
  for (;;) {
    const auto message = read(*client);
    if (!message) return nullptr;
    if (std::holds_alternative<protocol::server::Welcome>(*message)) return client;
  }
}

int attack(Host& host) {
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

int clipboardFlood(Host& host) {
  const base::Bytes picture = floodPicture();
  std::vector<protocol::ClipboardItem> items(kPicturesPerMessage, protocol::ClipboardImage{picture});
  const auto message = protocol::sharedEncoder().encode(protocol::ClientMessage{protocol::client::Clipboard{items}}).value();

  auto phone = connectClient(host, host.phone);
  protocol::ClientMessage hello;
  auto rogue = connectAs(host, host.rogue, hello);
  const auto& asHello = std::get<protocol::client::Hello>(hello);
  if (!phone || !rogue || !send(*rogue, protocol::client::ShareHello{protocol::kProtocolVersion, *asHello.deviceID, *asHello.proof}) ||
      !read(*rogue)) {
    std::fprintf(stderr, "the phones could not connect for the clipboard flood\n");
    return 1;
  }
  std::this_thread::sleep_for(2s);
  host.settle();
  const long beforeKiB = residentKiB();
  Sampler sampler;

  // The rogue sends everything, then reads its answers.
  std::atomic<bool> flooding{true};
  int accepted = 0, busy = 0, other = 0;
  double sentAfter = 0, answeredAfter = -1;
  std::thread flood([&] {
    const auto start = Clock::now();
    for (int i = 0; i < kClipboardMessages; ++i) {
      if (!rogue->sendFrame(protocol::FrameKind::control, base::asBytes(message))) break;
    }
    sentAfter = std::chrono::duration<double>(Clock::now() - start).count();
    while (accepted + busy + other < kClipboardMessages) {
      const auto answer = read(*rogue, 120'000ms);
      if (!answer) break;
      const auto* result = std::get_if<protocol::server::ClipboardResult>(&*answer);
      if (!result) continue;
      if (result->count > 0) {
        ++accepted;
      } else if (result->message == protocol::quickStatusMessage(protocol::QuickStatusCode::commandBusy)) {
        ++busy;
      } else {
        ++other;
      }
    }
    if (accepted + busy + other == kClipboardMessages) answeredAfter = std::chrono::duration<double>(Clock::now() - start).count();
    flooding = false;
  });

  // The good phone meanwhile.
  double worstClipboard = 0, worstPing = 0;
  int asked = 0;
  bool answered = true;
  while (flooding && answered) {
    const auto sent = Clock::now();
    answered = send(*phone, protocol::client::ClipboardRequest{});
    while (answered) {
      const auto reply = read(*phone, 30'000ms);
      if (!reply) answered = false;
      if (reply && std::holds_alternative<protocol::server::ClipboardContent>(*reply)) break;
    }
    worstClipboard = std::max(worstClipboard, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    const auto pinged = Clock::now();
    answered = answered && send(*phone, protocol::client::Ping{static_cast<double>(++asked)});
    while (answered) {
      const auto reply = read(*phone, 30'000ms);
      if (!reply) answered = false;
      if (reply && std::holds_alternative<protocol::server::Pong>(*reply)) break;
    }
    worstPing = std::max(worstPing, std::chrono::duration<double, std::milli>(Clock::now() - pinged).count());
    std::this_thread::sleep_for(kClipboardAskEvery);
  }
  flood.join();
  std::this_thread::sleep_for(3s);
  host.settle();
  const long afterKiB = residentKiB();

  std::printf("clipboard flood: %d messages of %d PNGs of %d x %d (%zu bytes each) sent in %.1f s; answered in "
              "%.1f s: %d written, %d busy, %d otherwise\n",
              kClipboardMessages, kPicturesPerMessage, kPictureSide, kPictureSide, picture.size(), sentAfter,
              answeredAfter, accepted, busy, other);
  std::printf("good phone: worst clipboard answer %8.2f ms, worst ping %8.2f ms over %d requests%s\n",
              worstClipboard, worstPing, asked, answered ? "" : " (one went unanswered)");
  std::printf("host RSS:   before %7.1f MiB   peak %7.1f MiB   3 s after %7.1f MiB\n", beforeKiB / 1024.0,
              sampler.peakKiB / 1024.0, afterKiB / 1024.0);
  return answered && answeredAfter >= 0 ? 0 : 1;
}

}  // namespace
}  // namespace velorine::server

int main(int argc, char** argv) {
  using namespace velorine;
  // As the program starts.
  app::keepLargeFramesOnTheHeap();
  app::refuseHugePages();
  const app::FreedMemoryReturner memoryReturner({});
  if (const auto limit = base::raiseOpenFileLimit(); !limit) {
    std::fprintf(stderr, "cannot raise the file limit: %s\n", limit.error().message().c_str());
    return 1;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  auto clipboard = std::make_shared<app::ui::QtClipboard>();
  auto mainThread = std::make_shared<app::ui::QtMainExecutor>();
  int status = 0;
  std::thread bench([&] {
    {
      server::Host host(mainThread, clipboard);
      status = server::attack(host);
      status = server::clipboardFlood(host) | status;
    }
    QMetaObject::invokeMethod(&application, &QCoreApplication::quit, Qt::QueuedConnection);
  });
  QGuiApplication::exec();
  bench.join();
  return status;
}
