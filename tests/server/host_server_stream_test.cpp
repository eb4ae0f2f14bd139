// Streaming to the client: what the phone is told when the stream starts, restarts, fails or stops, and
// that nothing of a streamer that was replaced reaches it.

#include <string>

#include "control/input_sink.h"
#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

using namespace std::chrono_literals;
using protocol::server::AudioState;
using protocol::server::DisplayChanged;
using protocol::server::Status;
using protocol::server::Welcome;

constexpr const char* kNoTarget = "Mac'te paylaşılacak ekran seçilmedi.";

// A picture of one colour whose first byte (blue) is its tag.
streaming::PixelBuffer picture(std::uint8_t tag, std::uint8_t red = 0) {
  auto buffer = streaming::PixelBuffer::allocate(16, 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      buffer.row(y)[4 * x] = tag;
      buffer.row(y)[4 * x + 2] = red;
    }
  }
  return buffer;
}

class HostServerStreamTest : public HostServerTest {
 protected:
  int captureFailures = 0;
  std::uint8_t syntheticTag = 1;
  std::uint8_t syntheticRed = 0;

  HostServer::Target displayTarget(double width = 1512, double height = 982) {
    HostServer::Target t;
    t.source = streaming::DisplaySource{{1, width, height}, 1.0};
    t.bounds = {0, 0, width, height};
    t.captureFailed = [this] { ++captureFailures; };
    return t;
  }
  HostServer::Target syntheticTarget() {
    HostServer::Target t;
    t.source = streaming::SyntheticSource{16, 16, [this](const protocol::UnitRect&) {
                                            return std::optional(picture(syntheticTag, syntheticRed));
                                          }};
    t.bounds = {0, 0, 800, 600};
    return t;
  }
  void setTarget(std::optional<HostServer::Target> t) {
    server->setTarget(std::move(t));
    run();
  }
  std::shared_ptr<FakeDisplayCapture> lastCapture() const { return displayCaptures.back(); }
  // Delivers one complete picture from `driver`, on the capture queue only.
  void deliver(const std::shared_ptr<FakeDisplayCapture>& driver, std::uint8_t tag) {
    capture->post([output = driver->output, tag] {
      if (auto out = output.lock()) out->captureDidOutputScreen({streaming::FrameStatus::complete, picture(tag), 1.0});
    });
    capture->runUntilIdle();
  }
  // The phone asked for sound and the stream it restarted runs (once the capture it replaced, still
  // starting, has answered and been stopped).
  void startSound(const Connection& client) {
    client->receive(protocol::client::AudioEnabled{true});
    run();
    while (lastCapture()->startDone) {
      lastCapture()->completeStart(std::nullopt);
      run();
    }
    ASSERT_TRUE(audioCapture);
  }
  // `seconds` of quiet sound from the capture, in 10 ms buffers that follow on from the last ones.
  void playSound(double seconds) {
    std::vector<float> samples(2 * 480);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 970.0f;
    for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
      audioCapture->deliver(fakes::sampleBuffer(samples, 2, soundTime));
      soundTime += 0.01;
    }
    run();
  }
  double soundTime = 10.0;

  static std::vector<protocol::AudioFrame> audioPackets(const Connection& connection) {
    std::vector<protocol::AudioFrame> packets;
    for (auto& audio : connection->sent<protocol::server::Audio>()) packets.push_back(std::move(audio.value));
    return packets;
  }
  static std::vector<std::uint8_t> videoTags(const Connection& connection) {
    std::vector<std::uint8_t> tags;
    for (const auto& frame : connection->frames) {
      if (frame.at(4) == static_cast<std::uint8_t>(protocol::FrameKind::video)) tags.push_back(frame.back());
    }
    return tags;
  }
};

TEST_F(HostServerStreamTest, HelloWithATargetGreetsTwiceThenReportsSharingOnceCaptureRuns) {
  setTarget(displayTarget());
  auto client = connectClient(pairedDevice());
  EXPECT_EQ(sentSince(client, 1), "welcome welcome hostInfo privacy cursor lockState");
  EXPECT_EQ(client->sent<Welcome>(), std::vector<Welcome>(2, {8, "Mac", 1512, 982, true, std::nullopt}));
  EXPECT_EQ(input->displayBounds(), (control::Rect{0, 0, 1512, 982}));

  const auto before = client->frames.size();
  lastCapture()->completeStart(std::nullopt);
  run();
  EXPECT_EQ(sentSince(client, before), "status");
  EXPECT_EQ(client->sent<Status>().back(), (Status{true, true, std::nullopt}));
  deliver(lastCapture(), 7);
  run();
  EXPECT_EQ(videoTags(client), (std::vector<std::uint8_t>{7}));
}

TEST_F(HostServerStreamTest, HelloWithoutATargetSaysNothingIsShared) {
  auto client = connectClient(pairedDevice());
  EXPECT_EQ(sentSince(client, 1), "welcome status hostInfo privacy lockState");
  EXPECT_EQ(client->sent<Status>().at(0), (Status{true, false, kNoTarget}));
  EXPECT_TRUE(displayCaptures.empty());
}

TEST_F(HostServerStreamTest, ATargetChangeRestartsTheStreamAndANilTargetStopsIt) {
  auto client = connectClient(pairedDevice());
  setTarget(displayTarget());
  const auto first = lastCapture();
  first->completeStart(std::nullopt);
  run();

  // The same target again restarts all the same.
  auto before = client->frames.size();
  setTarget(displayTarget());
  EXPECT_EQ(sentSince(client, before), "displayChanged welcome");
  EXPECT_EQ(client->sent<DisplayChanged>().back(), (DisplayChanged{1512, 982}));
  EXPECT_EQ(first->stops, 1);
  lastCapture()->completeStart(std::nullopt);
  run();
  EXPECT_EQ(sentSince(client, before), "displayChanged welcome status");

  before = client->frames.size();
  setTarget(std::nullopt);
  EXPECT_EQ(sentSince(client, before), "displayChanged status");
  EXPECT_EQ(client->sent<DisplayChanged>().back(), (DisplayChanged{0, 0}));
  EXPECT_EQ(client->sent<Status>().back(), (Status{true, false, kNoTarget}));
  EXPECT_EQ(lastCapture()->stops, 1);
}

TEST_F(HostServerStreamTest, ATargetSetWithoutAClientIsOnlyStoredForTheNextHello) {
  setTarget(displayTarget(1000, 700));
  EXPECT_TRUE(displayCaptures.empty());
  auto client = connectClient(pairedDevice());
  EXPECT_EQ(client->sent<Welcome>().back().displayWidth, 1000);
  EXPECT_EQ(displayCaptures.size(), 1u);
}

TEST_F(HostServerStreamTest, NothingFromAReplacedStreamerReachesThePhone) {
  setTarget(displayTarget());
  auto client = connectClient(pairedDevice());
  const auto old = lastCapture();
  old->completeStart(std::nullopt);
  run();
  // The restart is on its way to the server queue when the old streamer's frame and failure are made.
  server->setTarget(displayTarget());
  deliver(old, 1);
  capture->post([output = old->output] {
    if (auto out = output.lock()) out->captureDidStop(streaming::StreamerError::capture("gone"));
  });
  capture->runUntilIdle();
  const auto before = client->frames.size();
  run();
  EXPECT_EQ(sentSince(client, before), "displayChanged welcome");
  EXPECT_TRUE(videoTags(client).empty());
  EXPECT_EQ(captureFailures, 0);

  deliver(lastCapture(), 2);  // the new one is not running yet: its capture has not started
  lastCapture()->completeStart(std::nullopt);
  deliver(lastCapture(), 3);
  run();
  EXPECT_EQ(videoTags(client), (std::vector<std::uint8_t>{2, 3}));
}

TEST_F(HostServerStreamTest, AStreamerDroppedHalfStartedReleasesItsCaptureAndIsNotReported) {
  setTarget(displayTarget());
  auto client = connectClient(pairedDevice());
  const auto halfStarted = lastCapture();
  setTarget(displayTarget());
  // The next streamer waits until the half-started one has answered and been stopped again.
  EXPECT_EQ(displayCaptures.size(), 1u);
  const auto before = client->frames.size();
  halfStarted->completeStart(std::nullopt);
  run();
  EXPECT_EQ(halfStarted->stops, 1);
  EXPECT_EQ(sentSince(client, before), "welcome");
  ASSERT_EQ(displayCaptures.size(), 2u);
  lastCapture()->completeStart(std::nullopt);
  run();
  EXPECT_EQ(sentSince(client, before), "welcome status");
  EXPECT_TRUE(client->sent<Status>().back().sharing);
}

TEST_F(HostServerStreamTest, AStartFailureEndsSharingAndAStopKeepsIt) {
  setTarget(displayTarget());
  auto client = connectClient(pairedDevice());
  auto before = client->frames.size();
  lastCapture()->completeStart(streaming::StreamerError::capture("no permission"));
  run();
  // Told even though sound was never asked for.
  EXPECT_EQ(sentSince(client, before), "audioState status");
  EXPECT_EQ(client->sent<AudioState>().back(),
            (AudioState{false, "Ses yakalanamadı; Mac'teki ekran/ses kaydı iznini kontrol et."}));
  EXPECT_EQ(client->sent<Status>().back(),
            (Status{true, false, "Ekran yakalanamadı. Mac'te Ekran Kaydı iznini kontrol et."}));
  EXPECT_EQ(captureFailures, 1);
  EXPECT_EQ(logLines.back(), "Could not capture the screen: Screen capture failed: no permission");
  // Without a streamer the phone's acknowledgements and zoom requests go nowhere.
  client->receive(protocol::client::FrameAck{1});
  client->receive(protocol::client::Viewport{0, 0, 0.5, 0.5});
  run();

  setTarget(displayTarget());
  lastCapture()->completeStart(std::nullopt);
  run();
  before = client->frames.size();
  capture->post([output = lastCapture()->output] {
    if (auto out = output.lock()) out->captureDidStop(streaming::StreamerError::capture("display gone"));
  });
  run();
  EXPECT_EQ(sentSince(client, before), "audioState status");
  EXPECT_EQ(client->sent<AudioState>().back(), (AudioState{false, "Ses yakalama durdu."}));
  EXPECT_EQ(client->sent<Status>().back(),
            (Status{true, true, "Ekran yakalama durdu: Screen capture failed: display gone"}));
  EXPECT_EQ(captureFailures, 2);
  EXPECT_EQ(logLines.back(), "Screen capture stopped: Screen capture failed: display gone");
}

TEST_F(HostServerStreamTest, AudioSwitchRebuildsTheStreamAndItsAnswerFollowsTheWelcome) {
  setTarget(displayTarget());
  auto client = connectClient(pairedDevice());
  lastCapture()->completeStart(std::nullopt);
  run();
  const auto before = client->frames.size();
  client->receive(protocol::client::AudioEnabled{true});
  run();
  EXPECT_EQ(sentSince(client, before), "welcome audioState");
  EXPECT_EQ(displayCaptures.size(), 2u);
  EXPECT_EQ(displayCaptures[0]->stops, 1);
}

// Stream starts do not pile up: while a replaced streamer tears down, every start asked for folds into one,
// made once the old capture has answered its stop, for the latest target and sound setting.
TEST_F(HostServerStreamTest, ABurstOfRestartsFoldsIntoOneStreamerOpenedAfterTheOldOneIsGone) {
  struct Case {
    const char* name;
    std::function<void(const Connection&)> burst;
    const char* told;  // what the phone hears once the old capture is gone
    bool audio;        // the sound setting the new streamer starts with
  };
  DeviceRegistry::Device device;
  const std::vector<Case> cases = {
      {"audioEnabled",
       [](const Connection& c) {
         for (int i = 0; i < 2000; ++i) c->receive(protocol::client::AudioEnabled{i % 2 == 0});
       },
       "welcome audioState", false},
      {"hello",
       [&device](const Connection& c) {
         for (int i = 0; i < 1000; ++i) c->receive(hello(device, c));
       },
       "welcome", false},
      {"target",
       [this](const Connection&) {
         for (int i = 0; i < 500; ++i) server->setTarget(displayTarget(1000 + i, 700));
       },
       "welcome", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    displayCaptures.clear();
    audioCapture.reset();
    makeServer(services());
    setTarget(displayTarget());
    device = pairedDevice();
    auto client = connectClient(device);
    const auto old = lastCapture();
    old->holdStop = true;
    old->completeStart(std::nullopt);
    run();

    c.burst(client);
    run();
    // The old capture was asked to stop once and has not answered: nothing new opened meanwhile.
    EXPECT_EQ(old->stops, 1);
    EXPECT_EQ(displayCaptures.size(), 1u);
    const auto before = client->frames.size();
    old->completeStop();
    run();
    ASSERT_EQ(displayCaptures.size(), 2u);
    const auto told = sentSince(client, before);
    EXPECT_EQ(told, c.told);
    if (std::string(c.name) == "audioEnabled") EXPECT_EQ(client->sent<AudioState>().back(), (AudioState{false, std::nullopt}));
    if (std::string(c.name) == "target") EXPECT_EQ(client->sent<Welcome>().back().displayWidth, 1499);
    lastCapture()->completeStart(std::nullopt);
    run();
    EXPECT_EQ(sentSince(client, before), std::string(c.told) + " status");
    EXPECT_EQ(audioCapture != nullptr, c.audio);
  }
}

// The phone hears at most the window's worth of sound it has not acknowledged: 0.9 s (42 packets) at first,
// then what its round trip allows; whatever comes while the window is full is dropped, not queued.
TEST_F(HostServerStreamTest, TheSendWindowHoldsTheSoundToWhatThePhoneAcknowledges) {
  setTarget(displayTarget());
  auto client = connectClient(pairedDevice());
  startSound(client);
  playSound(2.0);
  auto packets = audioPackets(client);
  ASSERT_EQ(packets.size(), 42u);
  for (std::size_t k = 0; k < packets.size(); ++k) {
    EXPECT_EQ(packets[k].seq, k);
    EXPECT_NEAR(packets[k].time, 10.0 + static_cast<double>(k) * 1024 / 48000, 1e-9);
    EXPECT_TRUE(packets[k].cookie);
  }
  playSound(1.0);
  EXPECT_EQ(audioPackets(client).size(), 42u) << "sound went out past a full window";

  // Acknowledged half a second after they went out: the round trip estimate nears 0.5 s, and the window
  // 1.8 s (84 packets).
  advance(500ms);
  for (const auto& packet : packets) client->receive(protocol::client::AudioAck{packet.seq});
  run();
  playSound(3.0);
  packets = audioPackets(client);
  ASSERT_EQ(packets.size(), 42u + 84u);
  // Numbered on from the packets dropped meanwhile.
  EXPECT_GT(packets[42].seq, 42u);
  for (std::size_t k = 43; k < packets.size(); ++k) EXPECT_EQ(packets[k].seq, packets[k - 1].seq + 1);

  playSound(1.0);
  EXPECT_EQ(audioPackets(client).size(), 42u + 84u) << "sound went out past a full window";
  // Turning the sound off and on starts a fresh window.
  client->receive(protocol::client::AudioEnabled{false});
  run();
  startSound(client);
  playSound(2.0);
  EXPECT_EQ(audioPackets(client).size(), 42u + 84u + 42u);
}

// The sound capture failing ends the sound and tells the phone so; the picture, the sharing status and the
// host application's capture notice are untouched.
TEST_F(HostServerStreamTest, ASoundFailureEndsTheSoundAndThePictureGoesOn) {
  setTarget(displayTarget());
  auto client = connectClient(pairedDevice());
  startSound(client);
  playSound(0.5);
  ASSERT_FALSE(audioPackets(client).empty());
  const auto before = client->frames.size();
  audioCapture->fail("The sound server is gone");
  run();
  EXPECT_EQ(sentSince(client, before), "audioState");
  EXPECT_EQ(client->sent<AudioState>().back(), (AudioState{false, "Ses yakalama durdu."}));
  EXPECT_EQ(logLines.back(), "System sound stopped: The sound server is gone");
  EXPECT_EQ(captureFailures, 0);
  EXPECT_EQ(audioCapture->stops, 1);
  const auto statuses = count<Status>(client);
  deliver(lastCapture(), 9);
  run();
  EXPECT_EQ(videoTags(client).back(), 9);
  EXPECT_EQ(count<Status>(client), statuses);
}

TEST_F(HostServerStreamTest, EdgeColoursOfTheSharedPictureReachTheClient) {
  syntheticRed = 200;
  setTarget(syntheticTarget());
  auto client = connectClient(pairedDevice());
  const auto colours = client->sent<protocol::server::EdgeColors>();
  ASSERT_EQ(colours.size(), 1u);
  EXPECT_EQ(colours[0].value.top, protocol::EdgeColors::rgb(200, 0, 0));
}

TEST_F(HostServerStreamTest, ARefusedZoomIsLogged) {
  setTarget(displayTarget());
  auto client = connectClient(pairedDevice());
  lastCapture()->completeStart(std::nullopt);
  run();
  client->receive(protocol::client::Viewport{0, 0, 0.5, 0.5});
  run();
  std::exchange(lastCapture()->updateDone, nullptr)(streaming::StreamerError::capture("refused"));
  run();
  EXPECT_EQ(logLines.back(), "Could not apply the zoom area: Screen capture failed: refused");
}

TEST(BitrateTextTest, OneDecimalRoundedInTheInterfaceLanguage) {
  struct Case {
    std::int64_t rate;
    protocol::Language language;
    const char* text;
  };
  const Case cases[] = {
      {12'340'000, protocol::Language::english, "12.3"}, {12'360'000, protocol::Language::english, "12.4"},
      {12'350'000, protocol::Language::english, "12.4"}, {6'500'000, protocol::Language::turkish, "6,5"},
      {1'000'000, protocol::Language::english, "1.0"},   {999'999, protocol::Language::turkish, "1,0"},
      {40'000, protocol::Language::english, "0.0"},      {250'000'000, protocol::Language::english, "250.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(bitrateText(c.rate, c.language), c.text) << c.rate;
}

}  // namespace
}  // namespace velorine::server::testing
