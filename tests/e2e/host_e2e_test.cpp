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
  std::vector<std::string> controls;
  auto phone = startSharingAndPair(controls);
  ASSERT_NE(phone, nullptr);

  testing::PhoneDecoder decoder;
  const base::Bytes picture = receivePicture(*phone, decoder, controls);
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

  // The phone leaves, which ends the stream, and comes back for another one.
  phone->close();
  phone = reconnect(controls);
  ASSERT_NE(phone, nullptr);
  testing::PhoneDecoder again;
  EXPECT_FALSE(receivePicture(*phone, again, controls).empty()) << "no picture on the second connection";

  // Quitting, as the session does at its end: the host lets the phone go and ends in order, in time.
  phone->close();
  ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
  const auto output = hostOutput();
  const auto status = host_->wait(15s);
  ASSERT_TRUE(status) << "the host did not end within 15 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  // Two streams ended, and the encoders' statistics of neither reached the terminal.
  for (const auto& line : output) {
    for (const char* statistic : {"x264 [info]", "[libx264 @", "[aac @", "kb/s:", "frame I:", "Qavg"}) {
      EXPECT_EQ(line.find(statistic), std::string::npos) << "the host printed: " << line;
    }
  }
}

// The phone asks for a file: the host's file dialog opens on its screen (found by its title, as a screen
// reader finds it), the person chooses a file, and it reaches the phone whole. Asked again, the person
// cancels, and the phone is told so.
TEST_F(HostEndToEndTest, APhoneAsksForAFileAndThePersonChoosesOneOrCancels) {
  // Bytes no compression or text conversion would leave alone, over several chunks.
  const std::filesystem::path file = scratch_.path() / "home" / "Rapor \u00e7izelgesi.bin";
  base::Bytes contents(700 * 1024);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>((i * 7919) >> 5 ^ i);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()), std::streamsize(contents.size()));

  startHost();
  std::vector<std::string> controls;
  auto phone = startSharingAndPair(controls);
  ASSERT_NE(phone, nullptr);

  const std::string title = "Choose the file to send to your iPhone.";
  ASSERT_TRUE(sendMessage(*phone, protocol::client::RequestFiles{}));
  const auto chose = testing::runCommand(
      {"/usr/bin/python3", VELORINE_ANSWER_FILE_DIALOG_SCRIPT, title, "20", file.string()}, environment_, 30s);
  ASSERT_EQ(chose.exitCode, 0) << "the file dialog was not answered: " << chose.output;

  // The phone takes the offer and acknowledges every chunk, as the phone's engine does.
  base::Bytes received;
  std::optional<protocol::TransferOffer> offer;
  std::optional<protocol::TransferFinish> finish;
  const auto send = [&](protocol::TransferMessage message) {
    return sendMessage(*phone, protocol::client::Transfer{std::move(message)});
  };
  // Reads until a control message `stop` accepts; video is acknowledged and let go.
  const auto readUntil = [&](const std::function<bool(const protocol::ServerMessage&)>& stop) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto read = phone->readFrame(5s);
      if (read.status != TestClient::ReadStatus::frame) return false;
      if (read.frame.kind == static_cast<std::uint8_t>(protocol::FrameKind::video)) {
        sendMessage(*phone, protocol::client::FrameAck{testing::parseVideoFrame(read.frame.payload).seq});
        continue;
      }
      if (read.frame.kind != static_cast<std::uint8_t>(protocol::FrameKind::control)) continue;
      auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(base::ByteView(read.frame.payload));
      if (!message) return false;
      controls.emplace_back(protocol::caseName(message.value()));
      if (stop(message.value())) return true;
    }
    return false;
  };
  ASSERT_TRUE(readUntil([&](const protocol::ServerMessage& message) {
    const auto* transfer = std::get_if<protocol::server::Transfer>(&message);
    if (!transfer) return false;
    if (const auto* offered = std::get_if<protocol::TransferOffer>(&transfer->value)) {
      offer = *offered;
      send(protocol::TransferAck{offered->id, 0});
    } else if (const auto* chunk = std::get_if<protocol::TransferChunk>(&transfer->value)) {
      EXPECT_EQ(chunk->offset, static_cast<std::int64_t>(received.size()));
      received.insert(received.end(), chunk->data.begin(), chunk->data.end());
      send(protocol::TransferAck{chunk->id, static_cast<std::int64_t>(received.size())});
    } else if (const auto* finished = std::get_if<protocol::TransferFinish>(&transfer->value)) {
      finish = *finished;
      send(protocol::TransferComplete{finished->id});
      return true;
    } else if (const auto* cancelled = std::get_if<protocol::TransferCancel>(&transfer->value)) {
      ADD_FAILURE() << "the host cancelled: " << cancelled->reason;
      return true;
    }
    return false;
  })) << "no whole file, after " << ::testing::PrintToString(controls);
  ASSERT_TRUE(offer && finish);
  EXPECT_EQ(offer->name, file.filename().string());
  EXPECT_EQ(offer->size, static_cast<std::int64_t>(contents.size()));
  EXPECT_TRUE(received == contents) << received.size() << " bytes arrived of " << contents.size();
  EXPECT_EQ(finish->digest, sha256(contents));

  // Asked again, the person cancels.
  ASSERT_TRUE(sendMessage(*phone, protocol::client::RequestFiles{}));
  const auto cancelled =
      testing::runCommand({"/usr/bin/python3", VELORINE_ANSWER_FILE_DIALOG_SCRIPT, title, "20"}, environment_, 30s);
  ASSERT_EQ(cancelled.exitCode, 0) << "the file dialog was not answered: " << cancelled.output;
  std::optional<std::string> status;
  ASSERT_TRUE(readUntil([&](const protocol::ServerMessage& message) {
    const auto* told = std::get_if<protocol::server::TransferStatus>(&message);
    if (told) status = told->value;
    return told != nullptr;
  })) << "no transfer status, after " << ::testing::PrintToString(controls);
  EXPECT_EQ(status, "Dosya seçimi iptal edildi.");
  phone->close();
}

// The Secret Service daemon goes away under the running host and a phone pairs; then a new daemon starts and
// the host is told to quit at once. The next start of the host knows the phone if it was told it is paired
// (and it was not told so otherwise), and the code the phone used pairs nothing any more.
TEST_F(HostEndToEndTest, APairingMadeWhileTheKeyringIsGoneIsKeptOrRefusedAndItsCodeNeverPairsAgain) {
  startHost();
  const auto press = testing::runCommand({"/usr/bin/python3", VELORINE_PRESS_BUTTON_SCRIPT, "Start", "20"},
                                         environment_, 30s);
  ASSERT_EQ(press.exitCode, 0) << "the Start button was not pressed: " << press.output;
  const auto code = readPairingCode();
  ASSERT_TRUE(code) << "no pairing code in the keyring item";

  keyring_.reset();
  ASSERT_TRUE(waitFor(10s, [&] { return !bus_->control().hasOwner("org.freedesktop.secrets"); }));

  std::optional<Pairing> paired;
  std::optional<std::string> refusal;
  {
    auto phone = connectPhone(code->pairingID, code->pairingKey);
    ASSERT_NE(phone, nullptr);
    const auto answer = pairOnce(*phone, *code);
    ASSERT_TRUE(answer) << "the pairing was neither accepted nor refused";
    if (std::holds_alternative<Pairing>(*answer)) {
      paired = std::get<Pairing>(*answer);
    } else {
      refusal = std::get<std::string>(*answer);
    }
  }
  // Which way it went depends on how the keyring's absence shows (a call refused at once, or one waiting on
  // a daemon the bus started in its place, locked) and on when a retry comes; either is right.
  std::printf("the phone was %s\n", paired ? "told it is paired" : "refused");
  if (refusal) {
    EXPECT_EQ(*refusal, "Eşleştirme kodu geçersiz veya daha önce kullanılmış. Mac'teki yeni QR kodunu okut.");
  }

  // The keyring comes back, and the host is told to quit at once.
  keyring_ = startKeyring();
  ASSERT_NE(keyring_, nullptr);
  ASSERT_TRUE(waitFor(10s, [&] { return bus_->control().hasOwner("org.freedesktop.secrets"); }));
  ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
  const auto status = host_->wait(10s);
  ASSERT_TRUE(status) << "the host did not end within 10 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;

  // The next start.
  startHost();
  const auto again = testing::runCommand({"/usr/bin/python3", VELORINE_PRESS_BUTTON_SCRIPT, "Start", "20"},
                                         environment_, 30s);
  ASSERT_EQ(again.exitCode, 0) << "the Start button was not pressed: " << again.output;
  const auto next = readPairingCode();
  ASSERT_TRUE(next);
  EXPECT_NE(next->pairingID, code->pairingID) << "the code that was used is the current one again";
  if (paired) {
    std::vector<std::string> controls;
    auto phone = connectPhone(paired->deviceID, paired->key);
    ASSERT_NE(phone, nullptr);
    EXPECT_TRUE(authenticate(*phone, std::nullopt, paired, controls)) << "the phone told it is paired was forgotten";
  }
  // The used code: its identity is unknown to the listener, or its pairing is refused.
  std::string why;
  auto second = TestClient::connect("127.0.0.1", protocol::kDefaultPort,
                                    {.identity = code->pairingID, .key = code->pairingKey}, &why);
  if (second) {
    const auto answer = pairOnce(*second, *code);
    EXPECT_FALSE(answer && std::holds_alternative<Pairing>(*answer)) << "the used code paired a second phone";
  }
  ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
  EXPECT_TRUE(host_->wait(10s));
}

// A keyring that takes the Secret Service's name and never answers: the window comes up at once and works
// (its Start button is pressed), and SIGTERM still ends the host within 5 s.
TEST_F(HostEndToEndTest, AKeyringThatNeverAnswersLeavesTheWindowUsableAndQuitWorks) {
  keyring_.reset();
  ASSERT_TRUE(waitFor(10s, [&] { return !bus_->control().hasOwner("org.freedesktop.secrets"); }));
  // Owns the name, reads nothing.
  keyring_ = start({"/usr/bin/python3", "-c",
                    "import dbus, time\n"
                    "bus = dbus.SessionBus()\n"
                    "bus.request_name('org.freedesktop.secrets')\n"
                    "time.sleep(600)\n"});
  ASSERT_NE(keyring_, nullptr);
  ASSERT_TRUE(waitFor(10s, [&] { return bus_->control().hasOwner("org.freedesktop.secrets"); }));

  const auto started = std::chrono::steady_clock::now();
  startHost();
  const auto press = testing::runCommand({"/usr/bin/python3", VELORINE_PRESS_BUTTON_SCRIPT, "Start", "20"},
                                         environment_, 30s);
  const auto pressedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(press.exitCode, 0) << "the window was not usable: " << press.output;
  // Measured, not asserted: the accessibility bus's own start-up is in it.
  std::printf("the Start button was pressed %lld ms after the host started\n", static_cast<long long>(pressedAfter.count()));
  EXPECT_LT(pressedAfter, 15s) << "the window waited for the keyring";

  ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
  const auto status = host_->wait(5s);
  ASSERT_TRUE(status) << "the host did not end within 5 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

}  // namespace
}  // namespace velorine
