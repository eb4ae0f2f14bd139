// Keep-awake on a session without a screen-saver service (a bare window manager): the X server's own screen
// saver is suspended while the assertion is held, and comes back when it is released.

#include "platform/x11_input/screen_saver_suspend.h"

#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "control/power_assertion.h"
#include "platform/dbus/screen_saver_inhibitor.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"
#include "support/mock_bus.h"
#include "support/xvfb.h"

namespace velorine::platform {
namespace {

using namespace std::chrono_literals;

class ScreenSaverSuspendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELORINE_START_XVFB_OR_SKIP(xvfb_);
    std::string why;
    bus_ = testing::PrivateBus::start(why);
    if (!bus_) {
      if (testing::inCi()) FAIL() << "no session bus: " << why;
      GTEST_SKIP() << "no session bus: " << why;
    }
    auto x = x11::XcbConnection::open(xvfb_->display());
    ASSERT_TRUE(x) << x.error().description;
    watcher_ = std::move(x).value();
    // The screen saver starts after one idle second.
    xcb_set_screen_saver(watcher_->get(), 1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED);
    watcher_->flush();
  }

  // The X server's screen saver state, as another client sees it.
  std::uint8_t screenSaverState() const {
    x11::XcbReply<xcb_screensaver_query_info_reply_t> info{xcb_screensaver_query_info_reply(
        watcher_->get(), xcb_screensaver_query_info(watcher_->get(), watcher_->root()), nullptr)};
    return info ? info->state : 0xff;
  }

  // Waits past the idle time (the X server's timer is real time) and answers whether the saver came on.
  bool savesAfterIdling() const {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (screenSaverState() == XCB_SCREENSAVER_STATE_ON) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<x11::XcbConnection> watcher_;
};

TEST_F(ScreenSaverSuspendTest, HoldingKeepAwakeWithoutAServiceSuspendsTheXScreenSaver) {
  auto suspender = XScreenSaverSuspender::connect(xvfb_->display());
  ASSERT_TRUE(suspender) << suspender.error().description;
  // The session bus answers, but nothing on it is a screen saver.
  control::FallbackSleepInhibitor inhibitor(std::make_shared<ScreenSaverInhibitor>(bus_->address()),
                                            std::move(suspender).value());
  control::PowerAssertion power(inhibitor);

  power.set(true);
  ASSERT_TRUE(power.isActive());
  EXPECT_FALSE(savesAfterIdling()) << "the screen saver came on while keep-awake was held";

  power.set(false);
  EXPECT_TRUE(savesAfterIdling()) << "the screen saver stayed off after keep-awake was released";
}

TEST_F(ScreenSaverSuspendTest, AnXServerWithoutTheExtensionIsToldApart) {
  std::unique_ptr<testing::Xvfb> bare;
  VELORINE_START_XVFB_OR_SKIP(bare, {.extraArguments = {"-extension", "MIT-SCREEN-SAVER"}});
  const auto suspender = XScreenSaverSuspender::connect(bare->display());
  ASSERT_FALSE(suspender);
  EXPECT_NE(suspender.error().description.find("MIT-SCREEN-SAVER"), std::string::npos) << suspender.error().description;
}

}  // namespace
}  // namespace velorine::platform
