// The privacy curtain through the whole host server, over real TLS on loopback: the phone raises and lowers
// it, is refused while remote input is off, and hears when someone at the computer ended it. The curtain is
// the real one over stand-ins for the desktop's devices, windows and session.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "control/privacy_curtain.h"
#include "e2e/end_to_end.h"

namespace velorine::testing {
namespace {

using namespace std::chrono_literals;
using protocol::server::Privacy;

std::optional<streaming::PixelBuffer> grey(const protocol::UnitRect&) {
  auto buffer = streaming::PixelBuffer::allocate(64, 64);
  std::fill(buffer.data, buffer.data + static_cast<std::size_t>(buffer.stride) * 64, std::uint8_t{128});
  return buffer;
}

// The local devices: the test plays someone touching them, from its own thread as the guard's thread would.
struct Devices final : control::LocalInputGuard {
  std::mutex mutex;
  std::function<void()> onLocalUse;
  bool start(std::function<void()> handler) override {
    std::lock_guard lock(mutex);
    onLocalUse = std::move(handler);
    return true;
  }
  void stop() override {
    std::lock_guard lock(mutex);
    onLocalUse = nullptr;
  }
  void rearm() override {}
  void touch() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex);
      handler = onLocalUse;
    }
    if (handler) handler();
  }
};
struct Screens final : control::CurtainScreens {
  std::atomic<bool> shown{false};
  void show() override { shown = true; }
  void hide() override { shown = false; }
};
// A session that is locked once asked to lock.
struct Session final : control::SessionControl {
  std::atomic<bool> locked{false};
  control::LockState screenLock() override {
    return locked ? control::LockState::locked : control::LockState::unlocked;
  }
  control::LockState sessionLock() override { return screenLock(); }
  void lockScreen() override { locked = true; }
  void sleepSystem(std::function<void(bool)> completion) override {
    if (completion) completion(false);
  }
  void sleepDisplays(std::function<void(bool)> completion) override {
    if (completion) completion(false);
  }
};

TEST(PrivacyEndToEndTest, ThePhoneRaisesAndLowersTheCurtainAndHearsWhenSomeoneSitsDown) {
  auto devices = std::make_shared<Devices>();
  auto screens = std::make_shared<Screens>();
  auto session = std::make_shared<Session>();
  EndToEndHost host({.screen = {64, 64, grey},
                     .makePrivacy = [&](std::shared_ptr<base::Executor> main) {
                       control::PrivacyCurtain::Services services;
                       services.main = main;
                       services.input = devices;
                       services.screens = screens;
                       services.session = session;
                       return std::shared_ptr<control::PrivacyShield>(control::PrivacyCurtain::create(services));
                     }});
  std::string why;
  auto phone = Phone::connect(host, &why);
  ASSERT_NE(phone, nullptr) << why;
  std::optional<Privacy> told;
  const auto privacyAnswer = [&](const Phone::Incoming& incoming) {
    if (const auto* privacy = messageOf<Privacy>(incoming)) told = *privacy;
    return told.has_value();
  };
  const auto ask = [&](bool enabled) {
    told.reset();
    EXPECT_TRUE(phone->send(protocol::client::Privacy{enabled}));
    EXPECT_TRUE(phone->readUntil(privacyAnswer));
    return told.value_or(Privacy{});
  };
  ASSERT_TRUE(phone->readUntil(privacyAnswer));
  EXPECT_EQ(*told, (Privacy{false, std::nullopt})) << "the greeting tells the curtain is down";

  // Up: there is no sound service here, so the phone is warned that the room may hear.
  const auto up = ask(true);
  EXPECT_TRUE(up.active);
  EXPECT_EQ(up.message, "Gizlilik modu açık ama Mac'in sesi kapatılamadı (bu ses çıkışı desteklemiyor). Mac'ten "
                        "ses duyulabilir.");
  EXPECT_TRUE(screens->shown);
  EXPECT_EQ(ask(false), (Privacy{false, std::nullopt}));
  EXPECT_FALSE(screens->shown);

  host.setInputAllowed(false);
  EXPECT_EQ(ask(true), (Privacy{false, std::string("Mac'te uzaktan kontrol kapalı; gizlilik modu açılamaz.")}));
  EXPECT_FALSE(screens->shown);
  host.setInputAllowed(true);
  ASSERT_TRUE(ask(true).active);

  // Someone touches the computer: it locks, the curtain lifts, and the phone is told.
  told.reset();
  devices->touch();
  ASSERT_TRUE(phone->readUntil(privacyAnswer, 5s));
  EXPECT_EQ(*told, (Privacy{false, std::string("Mac'in başında biri klavyeyi ya da fareyi kullandı. Gizlilik modu "
                                               "kapandı ve Mac kilitlendi.")}));
  EXPECT_TRUE(session->locked);
  EXPECT_FALSE(screens->shown);
}

}  // namespace
}  // namespace velorine::testing
