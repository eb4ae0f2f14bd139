// The host as a person runs it: velorine-host on an X display, sharing started by pressing the window's
// Start button through the accessibility interface. Then a phone reads the pairing code where the host
// keeps it (the keyring item), pairs, says hello and decodes a frame of the real screen, on which the host's
// own window, with its pairing QR code, must not appear.
//
// Everything is the test's own: a network namespace (the host listens on its fixed port, and nothing it
// announces leaves), a session bus with an unlocked keyring, an X server, the accessibility bus, and the
// configuration and home folders.

#include "host_e2e_fixture.h"

namespace velorine {
namespace {

TEST_F(HostEndToEndTest, APersonStartsSharingAndAPhonePairsAndSeesTheScreen) {
  startHost();
  const auto press = testing::runCommand({"/usr/bin/python3", VELORINE_PRESS_BUTTON_SCRIPT, "Start", "20"},
                                         environment_, 30s);
  ASSERT_EQ(press.exitCode, 0) << "the Start button was not pressed: " << press.output;

  const auto code = readPairingCode();
  ASSERT_TRUE(code) << "no pairing code in the keyring item";
  std::unique_ptr<TestClient> phone;
  std::string why;
  // The listener comes up right after the press; a few tries cover the moment between.
  waitFor(10s, [&] {
    phone = TestClient::connect("127.0.0.1", protocol::kDefaultPort, {.identity = code->pairingID, .key = code->pairingKey}, &why);
    return phone != nullptr;
  });
  ASSERT_NE(phone, nullptr) << why;

  std::vector<std::string> controls;
  base::Bytes challenge;
  testing::PhoneDecoder decoder;
  base::Bytes picture;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (picture.empty() && std::chrono::steady_clock::now() < deadline) {
    const auto read = phone->readFrame(5s);
    ASSERT_EQ(read.status, TestClient::ReadStatus::frame) << "after " << ::testing::PrintToString(controls);
    if (read.frame.kind == static_cast<std::uint8_t>(protocol::FrameKind::control)) {
      auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(base::ByteView(read.frame.payload));
      ASSERT_TRUE(message);
      controls.emplace_back(protocol::caseName(message.value()));
      if (const auto* asked = std::get_if<protocol::server::AuthenticationChallenge>(&message.value())) {
        challenge = asked->value;
        const auto proof = protocol::hmacSha256(code->pairingKey,
                                                protocol::authenticationTranscript(challenge, false, code->pairingID));
        ASSERT_TRUE(sendMessage(*phone, protocol::client::Pair{"E2E Phone", code->pairingID, proof.value()}));
      } else if (const auto* paired = std::get_if<protocol::server::Paired>(&message.value())) {
        const auto proof =
            protocol::hmacSha256(paired->key, protocol::authenticationTranscript(challenge, true, paired->deviceID));
        ASSERT_TRUE(sendMessage(*phone, protocol::client::Hello{protocol::kProtocolVersion, "E2E Phone",
                                                                 paired->deviceID, proof.value()}));
      } else {
        ASSERT_FALSE(std::holds_alternative<protocol::server::Error>(message.value()))
            << std::get<protocol::server::Error>(message.value()).message;
      }
      continue;
    }
    const auto frame = testing::parseVideoFrame(read.frame.payload);
    ASSERT_TRUE(sendMessage(*phone, protocol::client::FrameAck{frame.seq}));
    picture = decoder.decode(frame);
  }
  ASSERT_FALSE(picture.empty()) << "no picture within 30 s, after " << ::testing::PrintToString(controls);
  ASSERT_GE(controls.size(), 3u);
  EXPECT_EQ(controls[0], "authenticationChallenge");
  EXPECT_EQ(controls[1], "paired");
  EXPECT_EQ(controls[2], "welcome");
  EXPECT_EQ(decoder.width, 1920);
  EXPECT_EQ(decoder.height, 1080);

  // The desktop's colour wherever no window is; where the host's window stands the capture leaves it out,
  // so nothing light (the window's face, the QR code's white) reaches the phone.
  int desktop = 0;
  int light = 0;
  int samples = 0;
  for (int y = 8; y < decoder.height; y += 16) {
    for (int x = 8; x < decoder.width; x += 16) {
      const std::uint8_t* pixel = &picture.at((std::size_t(y) * decoder.width + x) * 4);
      ++samples;
      if (std::abs(pixel[2] - kDesktopRed) < 24 && std::abs(pixel[1] - kDesktopGreen) < 24 &&
          std::abs(pixel[0] - kDesktopBlue) < 24) {
        ++desktop;
      }
      if (pixel[0] > 200 && pixel[1] > 200 && pixel[2] > 200) ++light;
    }
  }
  EXPECT_GT(desktop, samples / 2);
  EXPECT_EQ(light, 0);

  // Quitting, as the session does at its end: the host lets the phone go and ends in order, in time.
  phone->close();
  ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
  const auto status = host_->wait(15s);
  ASSERT_TRUE(status) << "the host did not end within 15 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

}  // namespace
}  // namespace velorine
