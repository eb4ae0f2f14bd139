// The privacy curtain's black windows on a real X server: the room sees black over another program's
// window, while the screen capture, which leaves this program's windows out, still shows that window; and
// it goes on seeing black when windows come, or are raised, above the curtain later.

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "app/ui/qt_curtain_screens.h"
#include "app/ui/qt_test_application.h"
#include "base/serial_queue.h"
#include "platform/x11/x11_display_capture.h"
#include "platform/x11/x11_display_list.h"
#include "platform/x11/x11_window_system.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11_input/x11_curtain_stack.h"
#include "support/openbox.h"
#include "support/root_image.h"
#include "support/wait_for.h"
#include "support/x11_test_window.h"
#include "support/xvfb.h"

namespace velorine::app::ui {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kGreen = 0x00FF00;

// The first picture the capture delivers, for the test thread to wait on.
class FirstPicture final : public streaming::CaptureOutput {
 public:
  void captureDidOutputScreen(streaming::ScreenSample sample) override {
    std::lock_guard lock(mutex_);
    if (!sample_) sample_ = std::move(sample);
    changed_.notify_all();
  }
  void captureDidStop(streaming::StreamerError) override {}
  std::optional<streaming::ScreenSample> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return sample_.has_value(); });
    return sample_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<streaming::ScreenSample> sample_;
};

std::uint32_t pixel(const streaming::ScreenSample& sample, int x, int y) {
  const std::uint8_t* p = sample.picture->row(y) + x * 4;
  return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

class QtCurtainScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELORINE_START_XVFB_OR_SKIP(xvfb_);
    application_ = makeQtX11Application(xvfb_->display());
    auto x = platform::x11::XcbConnection::open(xvfb_->display());
    ASSERT_TRUE(x) << x.error().description;
    x_ = std::move(x).value();
  }
  void TearDown() override { application_.reset(); }

  // The screen as the room sees it, at one point: what the X server shows on the root window.
  std::uint32_t screenPixel(int x, int y) {
    xcb_connection_t* c = x_->get();
    auto* image = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x_->root(), static_cast<std::int16_t>(x),
                         static_cast<std::int16_t>(y), 1, 1, 0xFFFFFFFF),
        nullptr);
    if (image == nullptr) return 0xDEADBEEF;
    const std::uint8_t* p = xcb_get_image_data(image);
    const std::uint32_t rgb = static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
    std::free(image);
    return rgb;
  }
  // Where a window lies on the root (the client inside a window manager's frame): x, y, width, height.
  std::array<int, 4> rootArea(std::uint32_t window) {
    xcb_connection_t* c = x_->get();
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    auto* place = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, x_->root(), 0, 0), nullptr);
    std::array<int, 4> area{};
    if (geometry != nullptr && place != nullptr) area = {place->dst_x, place->dst_y, geometry->width, geometry->height};
    std::free(geometry);
    std::free(place);
    return area;
  }
  // Whether the screen shows nothing but black in the rectangle (away from the notice in the middle).
  bool areaBlack(int x, int y, int width, int height) {
    return velorine::testing::rootAreaBlack(x_->get(), x_->root(), x, y, width, height);
  }
  // Waits, at most 10 s, until the rectangle is black, WITHOUT running Qt's loop: as when the GUI thread is
  // busy, only the X server and the curtain stack's own thread can cover it.
  bool areaTurnsBlackWithoutQt(int x, int y, int width, int height) {
    return velorine::testing::waitFor(10s, [&] { return areaBlack(x, y, width, height); }, {.every = 5ms});
  }
  // Runs Qt's loop until the screen shows `rgb` at (x, y), at most 10 s.
  bool screenTurns(int x, int y, std::uint32_t rgb) {
    return velorine::testing::waitFor(10s, [&] { return screenPixel(x, y) == rgb; }, runningQt());
  }
  // Polling that runs Qt's loop between looks.
  static velorine::testing::Polling runningQt() {
    return {.pause = [] { QApplication::processEvents(QEventLoop::AllEvents, 20); }};
  }

  std::unique_ptr<velorine::testing::Xvfb> xvfb_;
  std::unique_ptr<QApplication> application_;
  std::unique_ptr<platform::x11::XcbConnection> x_;
};

TEST_F(QtCurtainScreensTest, TheRoomSeesBlackWhileTheCaptureShowsTheWindowUnderIt) {
  auto helper = velorine::testing::TestWindowProcess::open(xvfb_->display(), 40, 40, 200, 120, kRed);
  ASSERT_TRUE(helper);
  ASSERT_TRUE(screenTurns(60, 60, kRed));

  QtCurtainScreens screens;
  screens.show();
  ASSERT_EQ(screens.windows().size(), static_cast<std::size_t>(QGuiApplication::screens().size()));
  EXPECT_EQ(screens.windows().front()->geometry(), QGuiApplication::primaryScreen()->geometry());
  ASSERT_TRUE(screenTurns(60, 60, 0x000000)) << "the room still sees the window";
  EXPECT_EQ(screenPixel(1900, 1060), 0x000000u);

  // The phone's picture: the capture leaves our windows out and composes what lies under them.
  auto displays = platform::x11::readDisplays(*x_);
  ASSERT_TRUE(displays && !displays->empty());
  const auto& display = displays->front();
  auto queue = std::make_shared<base::SerialQueue>("test.capture");
  auto picture = std::make_shared<FirstPicture>();
  auto driver = platform::x11::x11DisplayCaptureFactory(xvfb_->display())(
      display.info(), picture, queue);
  std::promise<std::optional<streaming::StreamerError>> started;
  driver->start({}, [&](std::optional<streaming::StreamerError> error) { started.set_value(std::move(error)); });
  ASSERT_EQ(started.get_future().get(), std::nullopt);
  const auto sample = picture->wait();
  ASSERT_TRUE(sample && sample->picture);
  EXPECT_EQ(pixel(*sample, 60, 60), kRed) << "the phone sees the window under the curtain";
  std::promise<void> stopped;
  driver->stop([&](std::optional<streaming::StreamerError>) { stopped.set_value(); });
  stopped.get_future().wait();

  screens.hide();
  EXPECT_TRUE(screens.windows().empty());
  EXPECT_TRUE(screenTurns(60, 60, kRed)) << "the window shows again once the curtain is down";
}

TEST_F(QtCurtainScreensTest, AMonitorAddedUnderTheCurtainIsCoveredAtOnce) {
  QtCurtainScreens screens;
  screens.show();
  const auto before = screens.windows().size();
  const std::string xrandr = "xrandr -d " + xvfb_->display();
  ASSERT_EQ(std::system((xrandr + " --fb 2400x1080 >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system((xrandr + " --setmonitor side 480/127x360/95+1920+0 none >/dev/null 2>&1").c_str()), 0);
  velorine::testing::waitFor(10s, [&] { return screens.windows().size() != before; }, runningQt());
  ASSERT_EQ(screens.windows().size(), before + 1) << "Qt saw no new screen";
  EXPECT_TRUE(screenTurns(2000, 100, 0x000000));
  screens.hide();
}

// Windows that come above the curtain after it rose, with and without a window manager: a pop-up of
// another program (override-redirect: menus, tooltips, notifications), and a window that is raised, by its
// own program without a window manager and by activation under one.
class CurtainStaysOnTopTest : public QtCurtainScreensTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CurtainStaysOnTopTest, WindowsMappedOrRaisedLaterAreCoveredAgain) {
  const bool withWindowManager = GetParam();
  std::unique_ptr<velorine::testing::Openbox> openbox;
  if (withWindowManager) VELORINE_START_OPENBOX_OR_SKIP(openbox, xvfb_->display());
  auto opened = platform::X11WindowSystem::open(xvfb_->display());
  ASSERT_TRUE(opened) << opened.error().description;
  auto windows = std::move(opened).value();
  // The window manager acts in its own time, and openbox may need waking to handle a request it has read.
  const auto waitFor = [&](const std::function<bool()>& done) {
    return velorine::testing::waitFor(
        10s, done, openbox ? velorine::testing::wakingOpenbox(xvfb_->display()) : velorine::testing::Polling{});
  };

  auto managed = velorine::testing::TestWindowProcess::open(xvfb_->display(), 40, 40, 300, 200, kRed, "behind");
  ASSERT_TRUE(managed);
  if (openbox) {
    // openbox centres it, onto the notice: back to the corner, where the curtain is plain black, once
    // openbox has placed it (it lists it last), or the placement would win over the move.
    ASSERT_TRUE(waitFor([&] {
      const auto listed = windows->applicationWindows(managed->pid());
      return listed && std::find(listed->begin(), listed->end(), managed->window()) != listed->end();
    }));
    ASSERT_TRUE(managed->move(40, 40));
  }
  std::array<int, 4> area{};
  ASSERT_TRUE(waitFor([&] {
    area = rootArea(managed->window());
    return area[0] < 100 && screenPixel(area[0] + 10, area[1] + 10) == kRed;
  })) << "the window is not in the corner";
  const auto [x, y, width, height] = area;
  ASSERT_EQ(width, 300);

  auto stack = platform::X11CurtainStack::open(xvfb_->display());
  ASSERT_TRUE(stack) << stack.error().description;
  QtCurtainScreens screens([stack = stack.value().get()](std::vector<std::uint32_t> ids) { stack->keep(std::move(ids)); });
  screens.show();
  ASSERT_TRUE(screenTurns(x + 10, y + 10, 0x000000));
  ASSERT_TRUE(areaBlack(x, y, width, height));

  // From here on Qt's loop does not run.
  auto popup = velorine::testing::TestWindowProcess::open(xvfb_->display(), 1400, 100, 300, 200, kGreen,
                                                          {.overrideRedirect = true});
  ASSERT_TRUE(popup);
  EXPECT_TRUE(areaTurnsBlackWithoutQt(1400, 100, 300, 200)) << "the room sees the pop-up";

  if (openbox) {
    ASSERT_TRUE(windows->raise(managed->window()));
    ASSERT_TRUE(waitFor([&] { return windows->focusedWindow(managed->pid()) == managed->window(); }))
        << "openbox did not activate the window";
  } else {
    ASSERT_TRUE(managed->raise());
  }
  EXPECT_TRUE(areaTurnsBlackWithoutQt(x, y, width, height)) << "the room sees the raised window";

  // Both are still there: with the curtain down the room sees them.
  screens.hide();
  EXPECT_TRUE(screenTurns(1500, 200, kGreen));
  EXPECT_TRUE(screenTurns(x + 10, y + 10, kRed));
}

INSTANTIATE_TEST_SUITE_P(WindowManager, CurtainStaysOnTopTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Openbox" : "NoWindowManager";
                         });

}  // namespace
}  // namespace velorine::app::ui
