#pragma once

// What the tests of the whole program share: the host as a person runs it (velorine-host on an X display),
// with everything it needs being the test's own: a network namespace (the host listens on its fixed port,
// and nothing it announces leaves), a session bus with an unlocked keyring, an X server, the accessibility
// bus, and the configuration and home folders.

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/secret/secret_service_store.h"
#include "protocol/client_message.h"
#include "protocol/coding.h"
#include "protocol/constants.h"
#include "protocol/server_message.h"
#include "protocol/transfer_message.h"
#include "support/child_process.h"
#include "support/mock_bus.h"
#include "support/pairing.h"
#include "support/phone_decoder.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/wait_for.h"
#include "support/xvfb.h"

namespace velorine {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TestClient;

// The root window's colour, which the phone must see wherever no window covers it.
inline constexpr char kDesktopColour[] = "#3060c0";
inline constexpr int kDesktopRed = 0x30, kDesktopGreen = 0x60, kDesktopBlue = 0xc0;

// Waits at most `limit` for `done`, looking every 50 ms: what these tests look at (the screen, the keyring,
// other programs' answers) costs more than a glance.
inline bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  return testing::waitFor(limit, done, {.every = 50ms});
}

// The part of the registry's keychain item a phone's QR code carries.
struct StoredPairingCode {
  std::string pairingID;
  base::Bytes pairingKey;
  static constexpr auto kFields = std::make_tuple(protocol::field("pairingID", &StoredPairingCode::pairingID),
                                                  protocol::field("pairingKey", &StoredPairingCode::pairingKey));
};

// What the registry's keychain item says of the paired phones.
struct StoredDevice {
  std::string id;
  static constexpr auto kFields = std::make_tuple(protocol::field("id", &StoredDevice::id));
};
struct StoredDevices {
  std::vector<StoredDevice> devices;
  std::string pairingID;
  static constexpr auto kFields = std::make_tuple(protocol::field("devices", &StoredDevices::devices),
                                                  protocol::field("pairingID", &StoredDevices::pairingID));
};

inline bool sendMessage(TestClient& client, const protocol::ClientMessage& message) {
  return client.sendFrame(protocol::FrameKind::control, base::asBytes(protocol::sharedEncoder().encode(message).value()));
}

inline base::Bytes sha256(const base::Bytes& data) {
  base::Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  digest.resize(length);
  return digest;
}

class HostEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = prepare()) {
      if (testing::inCi()) FAIL() << *why;
      GTEST_SKIP() << *why;
    }
  }

  // After a failure, what the host printed tells why.
  void TearDown() override {
    if (HasFailure() && host_) {
      for (const auto& line : hostOutput()) std::fprintf(stderr, "host: %s\n", line.c_str());
    }
    host_.reset();
    accessibility_.reset();
    xvfb_.reset();
    keyring_.reset();
    bus_.reset();
  }

  // Everything the host needs, or why it cannot be had here.
  std::optional<std::string> prepare() {
    // Before any helper starts, so that all of them and the host share it.
    if (unshare(CLONE_NEWNET) != 0) return "no network namespace of its own (needs CAP_SYS_ADMIN): " + std::string(strerror(errno));
    if (testing::runCommand({"ip", "link", "set", "lo", "up"}).exitCode != 0) return "cannot bring up loopback";

    const auto& root = scratch_.path();
    for (const char* folder : {"home", "run", "config"}) std::filesystem::create_directory(root / folder);
    chmod((root / "run").c_str(), 0700);
    std::string why;
    bus_ = testing::PrivateBus::start(why);
    if (!bus_) return "no session bus: " + why;
    environment_ = {"HOME=" + (root / "home").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
                    "XDG_CONFIG_HOME=" + (root / "config").string(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                    // No system services: no Avahi announcement reaches a real daemon, no logind is asked.
                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-system-bus").string()};

    // The keyring must run, unlocked, before anything asks for it: an activated one would prompt.
    std::ofstream(root / "password") << "velorine-e2e";
    keyring_ = startKeyring();
    if (!keyring_ || !waitFor(10s, [&] { return bus_->control().hasOwner("org.freedesktop.secrets"); })) {
      return std::string("gnome-keyring-daemon did not come up");
    }

    xvfb_ = testing::Xvfb::start(why);
    if (!xvfb_) return "no X server: " + why;
    environment_.push_back("DISPLAY=" + xvfb_->display());
    if (testing::runCommand({"xsetroot", "-solid", kDesktopColour}, environment_).exitCode != 0) {
      return std::string("xsetroot could not colour the desktop");
    }
    accessibility_ = start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    if (!accessibility_ || !waitFor(10s, [&] { return bus_->control().hasOwner("org.a11y.Bus"); })) {
      return std::string("the accessibility bus (at-spi2-core) did not come up");
    }
    return std::nullopt;
  }

  // gnome-keyring-daemon with the login keyring unlocked, in place of any daemon already on the bus.
  std::unique_ptr<ChildProcess> startKeyring() {
    return start({"sh", "-c", "exec gnome-keyring-daemon --replace --foreground --unlock --components=secrets <\"$0\"",
                  (scratch_.path() / "password").string()});
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, std::vector<std::string> more = {}) {
    auto environment = environment_;
    environment.insert(environment.end(), more.begin(), more.end());
    try {
      return std::make_unique<ChildProcess>(std::move(argv), std::move(environment));
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // The host as ./run.sh starts it, with the settings of a first start and the interface in English. What it
  // prints (stdout and stderr) comes to hostOutput().
  void startHost() {
    host_ = launchHost();
    ASSERT_NE(host_, nullptr) << "the host did not start";
  }

  // One more launch of the program as startHost() makes it; null when it could not be started.
  std::unique_ptr<ChildProcess> launchHost() {
    auto environment = environment_;
    for (const char* more : {"QT_QPA_PLATFORM=xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "LANG=C.UTF-8",
                             "LC_ALL=C.UTF-8", "LANGUAGE=en"}) {
      environment.emplace_back(more);
    }
    try {
      return std::make_unique<ChildProcess>(
          std::vector<std::string>{"sh", "-c", "exec \"$0\" 2>&1", VELORINE_HOST_PATH}, std::move(environment), true);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // The lines the host printed until it ended (or a few seconds passed without a line).
  std::vector<std::string> hostOutput() { return outputOf(*host_); }
  static std::vector<std::string> outputOf(ChildProcess& process) {
    std::vector<std::string> lines;
    while (auto line = process.readLine(5s)) lines.push_back(std::move(*line));
    return lines;
  }

  // The pairing code in the keyring item the host keeps, once it has written it.
  std::optional<StoredPairingCode> readPairingCode() {
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    platform::SecretServiceStore keychain;
    std::optional<StoredPairingCode> code;
    waitFor(10s, [&] {
      const auto item = keychain.read(server::kPairedDevicesAccount);
      if (!item || !item.value()) return false;
      auto decoded = protocol::sharedDecoder().decode<StoredPairingCode>(base::ByteView(*item.value()));
      if (decoded) code = std::move(decoded).value();
      return code.has_value();
    });
    return code;
  }

  // The registry's keychain item as the host last saved it.
  std::optional<StoredDevices> readStoredDevices() {
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    platform::SecretServiceStore keychain("dev.velorine", std::chrono::seconds(5));
    const auto item = keychain.read(server::kPairedDevicesAccount);
    if (!item || !item.value()) return std::nullopt;
    auto decoded = protocol::sharedDecoder().decode<StoredDevices>(base::ByteView(*item.value()));
    if (!decoded) return std::nullopt;
    return std::move(decoded).value();
  }

  // What a paired phone keeps: its device identifier and key.
  struct Pairing {
    std::string deviceID;
    base::Bytes key;
  };

  // A connection to the host's port; a few tries cover the moment between the press and the listener.
  std::unique_ptr<TestClient> connectPhone(const std::string& identity, const base::Bytes& key) {
    std::unique_ptr<TestClient> phone;
    std::string why;
    waitFor(10s, [&] {
      phone = TestClient::connect("127.0.0.1", protocol::kDefaultPort, {.identity = identity, .key = key}, &why);
      return phone != nullptr;
    });
    EXPECT_NE(phone, nullptr) << why;
    return phone;
  }

  // Answers the host's challenge, by pairing with `code` or else with the hello of `pairing`, until the host
  // welcomes the phone. The names of the messages it got are added to `controls`.
  std::optional<Pairing> authenticate(TestClient& phone, const std::optional<StoredPairingCode>& code,
                                      std::optional<Pairing> pairing, std::vector<std::string>& controls) {
    base::Bytes challenge;
    const auto hello = [&] {
      return sendMessage(phone, protocol::client::Hello{protocol::kProtocolVersion, "E2E Phone", pairing->deviceID,
                                                         testing::helloProof(pairing->key, challenge, pairing->deviceID)});
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto read = phone.readFrame(5s);
      if (read.status != TestClient::ReadStatus::frame) break;
      if (read.frame.kind != static_cast<std::uint8_t>(protocol::FrameKind::control)) continue;
      auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(base::ByteView(read.frame.payload));
      if (!message) break;
      controls.emplace_back(protocol::caseName(message.value()));
      if (const auto* asked = std::get_if<protocol::server::AuthenticationChallenge>(&message.value())) {
        challenge = asked->value;
        if (pairing) {
          if (!hello()) break;
          continue;
        }
        if (!sendMessage(phone, protocol::client::Pair{"E2E Phone", code->pairingID,
                                                       testing::pairProof(code->pairingKey, challenge, code->pairingID)})) {
          break;
        }
      } else if (const auto* paired = std::get_if<protocol::server::Paired>(&message.value())) {
        pairing = Pairing{paired->deviceID, paired->key};
        if (!hello()) break;
      } else if (const auto* refused = std::get_if<protocol::server::Error>(&message.value())) {
        ADD_FAILURE() << refused->message;
        return std::nullopt;
      } else if (std::holds_alternative<protocol::server::Welcome>(message.value())) {
        return pairing;
      }
    }
    ADD_FAILURE() << "the phone was not welcomed, after " << ::testing::PrintToString(controls);
    return std::nullopt;
  }

  // Sends `pair` with `code` once the host's challenge came, and reads until the host answers: the pairing
  // it was told of, or the text it was refused with. Nothing when neither came within 30 s.
  std::optional<std::variant<Pairing, std::string>> pairOnce(TestClient& phone, const StoredPairingCode& code) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto read = phone.readFrame(5s);
      if (read.status == TestClient::ReadStatus::timeout) continue;
      if (read.status != TestClient::ReadStatus::frame) return std::string("the host closed the connection");
      if (read.frame.kind != static_cast<std::uint8_t>(protocol::FrameKind::control)) continue;
      auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(base::ByteView(read.frame.payload));
      if (!message) return std::nullopt;
      if (const auto* asked = std::get_if<protocol::server::AuthenticationChallenge>(&message.value())) {
        if (!sendMessage(phone, protocol::client::Pair{"E2E Phone", code.pairingID,
                                                       testing::pairProof(code.pairingKey, asked->value, code.pairingID)})) {
          return std::nullopt;
        }
      } else if (const auto* paired = std::get_if<protocol::server::Paired>(&message.value())) {
        return Pairing{paired->deviceID, paired->key};
      } else if (const auto* error = std::get_if<protocol::server::Error>(&message.value())) {
        return error->message;
      }
    }
    return std::nullopt;
  }

  // Presses Start the way a person does, then pairs a phone with the code the host keeps and says hello.
  // Returns the phone once it is welcomed (null after a failure), with the names of the messages it got.
  std::unique_ptr<TestClient> startSharingAndPair(std::vector<std::string>& controls) {
    const auto press = testing::runCommand({"/usr/bin/python3", VELORINE_PRESS_BUTTON_SCRIPT, "Start", "20"},
                                           environment_, 30s);
    EXPECT_EQ(press.exitCode, 0) << "the Start button was not pressed: " << press.output;
    const auto code = readPairingCode();
    EXPECT_TRUE(code) << "no pairing code in the keyring item";
    if (press.exitCode != 0 || !code) return nullptr;
    auto phone = connectPhone(code->pairingID, code->pairingKey);
    if (!phone) return nullptr;
    pairing_ = authenticate(*phone, code, std::nullopt, controls);
    if (!pairing_) return nullptr;
    return phone;
  }

  // The paired phone connects again and says hello.
  std::unique_ptr<TestClient> reconnect(std::vector<std::string>& controls) {
    auto phone = connectPhone(pairing_->deviceID, pairing_->key);
    if (!phone || !authenticate(*phone, std::nullopt, pairing_, controls)) return nullptr;
    return phone;
  }

  // Reads until the phone decodes a picture (acknowledging each video frame); empty after 30 s.
  base::Bytes receivePicture(TestClient& phone, testing::PhoneDecoder& decoder, std::vector<std::string>& controls) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto read = phone.readFrame(5s);
      if (read.status != TestClient::ReadStatus::frame) break;
      if (read.frame.kind == static_cast<std::uint8_t>(protocol::FrameKind::control)) {
        auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(base::ByteView(read.frame.payload));
        if (message) controls.emplace_back(protocol::caseName(message.value()));
        continue;
      }
      const auto frame = testing::parseVideoFrame(read.frame.payload);
      if (!sendMessage(phone, protocol::client::FrameAck{frame.seq})) break;
      auto picture = decoder.decode(frame);
      if (!picture.empty()) return picture;
    }
    return {};
  }

  testing::TempDir scratch_;
  std::vector<std::string> environment_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<ChildProcess> keyring_;
  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<ChildProcess> accessibility_;
  std::unique_ptr<ChildProcess> host_;
  std::optional<Pairing> pairing_;
};

}  // namespace velorine
