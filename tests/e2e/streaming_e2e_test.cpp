// A paired phone says hello over real TLS on loopback and watches a synthetic screen: it is greeted,
// receives video frames, acknowledges them, decodes them as the phone does and finds the picture's colours;
// asking for a zoom area changes what it decodes. When the sound fails, the picture goes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "e2e/end_to_end.h"
#include "fakes/fake_audio_capture.h"
#include "support/phone_decoder.h"

namespace velorine::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSide = 256;

// Left half red, right half blue; the zoom area is drawn as what it shows of that picture.
std::optional<streaming::PixelBuffer> render(const protocol::UnitRect& area) {
  auto buffer = streaming::PixelBuffer::allocate(kSide, kSide);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const double u = area.x + area.width * (x + 0.5) / kSide;
      std::uint8_t* pixel = buffer.row(y) + 4 * x;
      pixel[0] = u < 0.5 ? 0 : 220;   // blue
      pixel[2] = u < 0.5 ? 220 : 0;   // red
      pixel[3] = 255;
    }
  }
  return buffer;
}

// The colour in the middle of the left and of the right half, as (red, blue) pairs.
struct Halves {
  int leftRed, leftBlue, rightRed, rightBlue;
};
Halves halves(const base::Bytes& bgra) {
  auto at = [&](int x) { return &bgra.at(std::size_t((kSide / 2 * kSide + x) * 4)); };
  return {at(kSide / 4)[2], at(kSide / 4)[0], at(3 * kSide / 4)[2], at(3 * kSide / 4)[0]};
}

TEST(StreamingEndToEndTest, APhoneIsGreetedThenDecodesTheScreenAndItsZoomArea) {
  EndToEndHost host({.screen = {kSide, kSide, render}});
  std::string why;
  auto phone = Phone::connect(host, &why);
  ASSERT_NE(phone, nullptr) << why;

  PhoneDecoder decoder;
  bool zoomed = false;
  bool sawWhole = false;
  bool sawZoom = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(sawWhole && sawZoom) && std::chrono::steady_clock::now() < deadline) {
    const auto incoming = phone->next();
    ASSERT_TRUE(incoming);
    if (!incoming->video) continue;
    ASSERT_GE(phone->controls().size(), 3u) << "video before the greeting";
    const auto& frame = *incoming->video;
    ASSERT_TRUE(phone->send(protocol::client::FrameAck{frame.seq}));
    const auto pixels = decoder.decode(frame);
    if (pixels.empty()) continue;
    const Halves seen = halves(pixels);
    if (frame.viewport.width > 0.99) {
      // Red on the left, blue on the right.
      EXPECT_GT(seen.leftRed, 180);
      EXPECT_LT(seen.leftBlue, 40);
      EXPECT_GT(seen.rightBlue, 180);
      EXPECT_LT(seen.rightRed, 40);
      sawWhole = true;
      if (!zoomed) {
        // The right half: all blue once it takes effect.
        ASSERT_TRUE(phone->send(protocol::client::Viewport{0.5, 0, 0.5, 0.5}));
        zoomed = true;
      }
    } else {
      EXPECT_NEAR(frame.viewport.x, 0.5, 1e-4);
      EXPECT_NEAR(frame.viewport.width, 0.5, 1e-4);
      EXPECT_GT(seen.leftBlue, 180);
      EXPECT_LT(seen.leftRed, 40);
      sawZoom = true;
    }
  }
  EXPECT_TRUE(sawWhole && sawZoom);
  const auto& controls = phone->controls();
  ASSERT_GE(controls.size(), 3u);
  EXPECT_EQ(controls[0], "authenticationChallenge");
  EXPECT_EQ(controls[1], "welcome");
  EXPECT_EQ(controls[2], "welcome");
  EXPECT_NE(std::find(controls.begin(), controls.end(), "status"), controls.end());
}

// The phone hears the sound until its capture fails; then it is told the sound stopped, and the picture goes
// on with nothing said about the screen.
TEST(StreamingEndToEndTest, WhenTheSoundFailsThePictureGoesOn) {
  std::shared_ptr<fakes::FakeAudioCapture> made;  // on the capture queue
  EndToEndHost host({.screen = {kSide, kSide, render}, .makeAudioCapture = fakes::FakeAudioCapture::factory(made)});
  std::string why;
  auto phone = Phone::connect(host, &why);
  ASSERT_NE(phone, nullptr) << why;

  ASSERT_TRUE(phone->readUntil(isSharing));
  ASSERT_TRUE(phone->send(protocol::client::AudioEnabled{true}));
  ASSERT_TRUE(phone->readUntil(isSharing));  // the stream restarted with its sound
  std::shared_ptr<fakes::FakeAudioCapture> sound;
  host.capture().sync([&] { sound = made; });
  ASSERT_TRUE(sound);

  double time = 1.0;
  for (int i = 0; i < 50; ++i, time += 0.01) {
    sound->deliver(fakes::sampleBuffer(std::vector<float>(2 * 480, 0.25f), 2, time));
  }
  ASSERT_TRUE(phone->readUntil([&](const Phone::Incoming&) { return phone->audio.size() >= 10; }));

  sound->fail("The sound server is gone");
  std::optional<protocol::server::AudioState> told;
  ASSERT_TRUE(phone->readUntil([&](const Phone::Incoming& in) {
    if (const auto* state = messageOf<protocol::server::AudioState>(in)) told = *state;
    return told.has_value();
  }));
  EXPECT_EQ(told, (protocol::server::AudioState{false, "Ses yakalama durdu."}));
  const auto controlsBefore = phone->controls().size();
  const int videoBefore = phone->videoFrames;
  ASSERT_TRUE(phone->readUntil([&](const Phone::Incoming&) { return phone->videoFrames >= videoBefore + 10; }))
      << "the picture stopped with the sound";
  // Nothing more about the sound, and nothing about the screen.
  EXPECT_EQ(phone->controls().size(), controlsBefore);
}

}  // namespace
}  // namespace velorine::testing
