#include "platform/x11/x11_display_capture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/composite.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/serial_queue.h"
#include "support/openbox.h"
#include "support/x11_test_window.h"
#include "x11_fixture.h"

namespace velorine::platform::x11 {
namespace {

using namespace std::chrono_literals;
using streaming::CaptureConfiguration;
using streaming::DisplayCaptureDriver;
using streaming::ScreenSample;
using streaming::StreamerError;
using testing::TestWindowProcess;

constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kGreen = 0x00FF00;
constexpr std::uint32_t kOurBlue = 0x0000FF;  // only windows of this process have it
constexpr std::uint32_t kDesktop = 0x3060C0;  // the root's own colour, where it is set

// What the driver delivers, for the test thread to wait on.
class Recorder final : public streaming::CaptureOutput {
 public:
  void captureDidOutputScreen(ScreenSample sample) override {
    std::lock_guard lock(mutex_);
    samples_.push_back(std::move(sample));
    changed_.notify_all();
  }
  void captureDidStop(StreamerError error) override {
    std::lock_guard lock(mutex_);
    stops_.push_back(std::move(error));
    changed_.notify_all();
  }

  // Waits (at most 10 s) until `count` samples came; false otherwise.
  bool waitForSamples(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return samples_.size() >= count; });
  }
  bool waitForStop() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return !stops_.empty(); });
  }
  std::vector<ScreenSample> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // Lets go of the pictures that came.
  void clear() {
    std::lock_guard lock(mutex_);
    samples_.clear();
  }
  // Lets go of the oldest picture that came.
  void dropOldest() {
    std::lock_guard lock(mutex_);
    if (!samples_.empty()) samples_.erase(samples_.begin());
  }
  std::vector<StreamerError> stops() {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  // Takes every picture as it comes (letting go of each, since the driver holds back pictures while all of
  // its memory is held), shows it to `check`, and stops at the first one `check` accepts; false when none did
  // within 10 s.
  bool takeUntil(const std::function<bool(const ScreenSample&)>& check) {
    while (waitForSamples(1)) {
      std::vector<ScreenSample> taken;
      {
        std::lock_guard lock(mutex_);
        taken.swap(samples_);
      }
      for (const auto& sample : taken) {
        if (check(sample)) return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ScreenSample> samples_;
  std::vector<StreamerError> stops_;
};

std::uint32_t pixel(const ScreenSample& sample, int x, int y) {
  const std::uint8_t* p = sample.picture->row(y) + x * 4;
  return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

bool shows(const ScreenSample& sample, std::uint32_t rgb) {
  for (int y = 0; y < sample.picture->height; ++y) {
    for (int x = 0; x < sample.picture->width; ++x) {
      if (pixel(sample, x, y) == rgb) return true;
    }
  }
  return false;
}

// A rectangle of the screen.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// Whether the picture shows exactly `image` (read from the screen, rows of `area.width` pixels) at `area`.
bool showsAt(const ScreenSample& sample, const Area& area, const std::vector<std::uint32_t>& image) {
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      if (pixel(sample, area.x + x, area.y + y) != image[static_cast<std::size_t>(y * area.width + x)]) return false;
    }
  }
  return true;
}

// Waits (at most 10 s) for a completion of the driver.
std::optional<StreamerError> await(const std::function<void(DisplayCaptureDriver::Completion)>& call) {
  std::promise<std::optional<StreamerError>> answered;
  auto answer = answered.get_future();
  call([&answered](std::optional<StreamerError> error) { answered.set_value(std::move(error)); });
  if (answer.wait_for(10s) != std::future_status::ready) return StreamerError::capture("no answer within 10 s");
  return answer.get();
}

class X11DisplayCaptureTest : public X11Fixture {
 protected:
  std::shared_ptr<DisplayCaptureDriver> makeDriver(std::uint32_t monitor) {
    streaming::DisplayInfo display{monitor, listed.first, listed.second};
    return x11DisplayCaptureFactory(xvfb->display())(display, recorder, queue);
  }
  // A started capture of the desktop's monitor.
  std::shared_ptr<DisplayCaptureDriver> startCapture(CaptureConfiguration configuration = {}) {
    auto made = makeDriver(monitorNamed("screen"));
    const auto error = await([&](auto done) { made->start(configuration, std::move(done)); });
    EXPECT_EQ(error, std::nullopt) << error->description();
    return made;
  }
  // A monitor "side" right of the desktop, captured until its first picture.
  void captureASideMonitor() {
    ASSERT_NO_FATAL_FAILURE(addSideMonitor());
    driver = makeDriver(monitorNamed("side"));
    ASSERT_EQ(await([&](auto done) { driver->start({}, std::move(done)); }), std::nullopt);
    ASSERT_TRUE(recorder->waitForSamples(1));
  }
  // A red window of another process at (40, 40) of `width` x `height`, with a blue one of ours over part of
  // it, captured until the first picture; answers ours.
  xcb_window_t captureOurWindowOverAHelper(int width, int height) {
    helper = TestWindowProcess::open(xvfb->display(), 40, 40, width, height, kRed);
    EXPECT_TRUE(helper);
    const xcb_window_t ours = mapOwnWindow(140, 80, 160, 100, kOurBlue);
    driver = startCapture();
    EXPECT_TRUE(recorder->waitForSamples(1));
    return ours;
  }
  // After captureOurWindowOverAHelper(200, 120): the first picture is of the whole 640x480 monitor and shows
  // the helper beside ours and never ours; once the helper has drawn again (Composite copied the screen, ours
  // included, into its own picture) it shows under ours as well.
  void expectTheHelperAndNeverOurs() {
    ASSERT_FALSE(recorder->samples().empty());
    const ScreenSample first = recorder->samples().front();
    ASSERT_TRUE(first.picture);
    EXPECT_EQ(first.picture->width, 640);
    EXPECT_EQ(first.picture->height, 480);
    EXPECT_EQ(pixel(first, 60, 60), kRed);
    EXPECT_FALSE(shows(first, kOurBlue));
    EXPECT_TRUE(recorder->takeUntil([](const ScreenSample& sample) {
      EXPECT_FALSE(shows(sample, kOurBlue));
      return pixel(sample, 200, 120) == kRed;
    })) << "under our window the helper's window shows";
  }
  // Has `window` draw green in its top-left corner again and again until a picture passes `shown`, while
  // no picture shows ours; whether one did.
  bool drawsUntilShown(TestWindowProcess& window, const std::function<bool(const ScreenSample&)>& shown) {
    bool seen = false;
    for (int attempt = 0; attempt < 300 && !seen; ++attempt) {
      if (!window.fill(kGreen, 0, 0, 10, 10)) return false;
      if (!recorder->takeUntil([&](const ScreenSample& sample) {
            EXPECT_FALSE(shows(sample, kOurBlue));
            seen = seen || shown(sample);
            return true;
          })) {
        return false;
      }
    }
    return seen;
  }
  void TearDown() override {
    if (driver) EXPECT_EQ(await([&](auto done) { driver->stop(std::move(done)); }), std::nullopt);
  }
  // Gives the root a background colour, as `xsetroot -solid` does: no wallpaper is published.
  void setRootColour(std::uint32_t rgb) {
    xcb_change_window_attributes(x->get(), x->root(), XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(x->get(), 0, x->root(), 0, 0, 0, 0);
    sync();
  }
  // A window of this process over the whole screen that the window manager leaves alone, as the privacy
  // curtain's.
  xcb_window_t mapOwnCurtain() {
    xcb_connection_t* c = x->get();
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {kOurBlue, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x->root(), 0, 0, 640, 480, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x->screen().root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    sync();
    return window;
  }
  // The root's child that holds `window` (the window manager's frame around it) and its place, once the window
  // manager has framed it and it has stayed put for a while; none otherwise.
  std::optional<std::pair<xcb_window_t, Area>> settledFrame(xcb_window_t window) {
    std::optional<std::pair<xcb_window_t, Area>> last;
    int steady = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (steady < 5 && std::chrono::steady_clock::now() < deadline) {
      testing::Openbox::wake(xvfb->display());
      std::this_thread::sleep_for(20ms);
      xcb_window_t top = window;
      while (true) {
        auto tree = xcb_query_tree_reply(x->get(), xcb_query_tree(x->get(), top), nullptr);
        const xcb_window_t parent = tree ? tree->parent : XCB_NONE;
        std::free(tree);
        if (parent == XCB_NONE || parent == x->root()) break;
        top = parent;
      }
      auto geometry = xcb_get_geometry_reply(x->get(), xcb_get_geometry(x->get(), top), nullptr);
      std::optional<std::pair<xcb_window_t, Area>> now;
      if (geometry && top != window) {
        now = {top, {geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                     geometry->height + 2 * geometry->border_width}};
      }
      std::free(geometry);
      steady = now && last && now->first == last->first && std::memcmp(&now->second, &last->second, sizeof(Area)) == 0
                   ? steady + 1
                   : 0;
      last = now;
    }
    return steady >= 5 ? last : std::nullopt;
  }
  // What the screen shows at `area`, row by row.
  std::vector<std::uint32_t> screenAt(const Area& area) {
    auto image = xcb_get_image_reply(x->get(),
                                     xcb_get_image(x->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x->root(),
                                                   static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                                                   static_cast<std::uint16_t>(area.width),
                                                   static_cast<std::uint16_t>(area.height), ~0u),
                                     nullptr);
    std::vector<std::uint32_t> pixels;
    if (image) {
      const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
      for (int i = 0; i < area.width * area.height; ++i) pixels.push_back(data[i] & 0xFFFFFF);
    }
    std::free(image);
    return pixels;
  }

  std::pair<double, double> listed{640, 480};  // the display's size as the display list gives it
  std::shared_ptr<base::SerialQueue> queue = std::make_shared<base::SerialQueue>("test.capture");
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<DisplayCaptureDriver> driver;
  std::unique_ptr<TestWindowProcess> helper;
};

// The first picture's memory is made for the size the display list gave, before the monitor is read: a
// list out of date (the monitor changed since) must still give whole pictures of the monitor as it is.
class X11DisplayCaptureListedSizeTest : public X11DisplayCaptureTest,
                                        public ::testing::WithParamInterface<std::pair<double, double>> {};

TEST_P(X11DisplayCaptureListedSizeTest, PicturesAreOfTheMonitorAsItIs) {
  listed = GetParam();
  ASSERT_NO_FATAL_FAILURE(startServer());
  captureOurWindowOverAHelper(200, 120);
  expectTheHelperAndNeverOurs();
}

INSTANTIATE_TEST_SUITE_P(Sizes, X11DisplayCaptureListedSizeTest,
                         ::testing::Values(std::pair{320.0, 200.0}, std::pair{1280.0, 480.0}, std::pair{0.0, 0.0}),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param.first)) + "x" +
                                  std::to_string(static_cast<int>(info.param.second));
                         });

TEST_F(X11DisplayCaptureTest, AnotherProcessWindowIsShownAndOursIsNotAlsoWhereOursCoversIt) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  captureOurWindowOverAHelper(200, 120);
  expectTheHelperAndNeverOurs();
}

// Where the server cannot share memory with us, pictures come in GetImage replies and what lies under ours is
// composed apart and read back: ours stays out the same.
TEST_F(X11DisplayCaptureTest, WithoutSharedMemoryOursIsLeftOutAsWell) {
  testing::Xvfb::Options options = smallScreen();
  options.extraArguments = {"-extension", "MIT-SHM"};
  ASSERT_NO_FATAL_FAILURE(startServer(options));
  captureOurWindowOverAHelper(200, 120);
  expectTheHelperAndNeverOurs();
}

// A window with an alpha channel under ours is blended over what lies below it, as a compositing manager
// shows it (half-opaque green over red), and where no other window lies below it, over the root's colour.
TEST_F(X11DisplayCaptureTest, ATranslucentWindowUnderOursIsBlendedOverWhatLiesBelow) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(setRootColour(kDesktop));
  auto helper = TestWindowProcess::open(xvfb->display(), 40, 40, 200, 120, kRed);
  ASSERT_TRUE(helper);
  // Reaching from the helper to past its right edge (x 240), all of it under ours.
  auto glass = TestWindowProcess::open(xvfb->display(), 150, 90, 120, 40, kGreen, TestWindowProcess::Options{.translucent = true});
  ASSERT_TRUE(glass);
  mapOwnWindow(140, 80, 160, 100, kOurBlue);
  driver = startCapture();
  constexpr std::uint32_t kHalfGreenOverDesktop = 0x18B060;  // 0x3060C0 at half, plus 0x008000
  constexpr std::uint32_t kHalfGreenOverRed = 0x7F8000;
  EXPECT_TRUE(recorder->takeUntil([&](const ScreenSample& sample) {
    EXPECT_FALSE(shows(sample, kOurBlue));
    return pixel(sample, 160, 100) == kHalfGreenOverRed && pixel(sample, 260, 100) == kHalfGreenOverDesktop &&
           pixel(sample, 200, 150) == kRed;
  })) << "blended under ours";
}

// A window that comes to lie under ours while the screen is redirected needs a picture of its own, which
// starts as a copy of the screen, ours included: it is composed there with what it draws itself (also when it
// never repaints), and once it is gone what lay below it shows again.
TEST_F(X11DisplayCaptureTest, AWindowMovedUnderOursShowsWhatItDrawsThereUntilItIsGone) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  captureOurWindowOverAHelper(200, 120);
  for (const bool noRedraw : {false, true}) {
    SCOPED_TRACE(noRedraw ? "a window that never repaints" : "a window that repaints");
    auto mover = TestWindowProcess::open(xvfb->display(), 400, 300, 60, 40, kGreen, TestWindowProcess::Options{.noRedraw = noRedraw});
    ASSERT_TRUE(mover);
    ASSERT_TRUE(mover->fill(kGreen, 0, 0, 60, 40));
    ASSERT_TRUE(recorder->takeUntil([](const ScreenSample& sample) { return pixel(sample, 430, 320) == kGreen; }));
    ASSERT_TRUE(mover->move(170, 100));  // all of it under ours, over the helper
    EXPECT_TRUE(drawsUntilShown(*mover, [](const ScreenSample& sample) {
      return pixel(sample, 175, 105) == kGreen && pixel(sample, 430, 320) != kGreen;
    })) << "under ours where it moved";
    mover.reset();  // its process ends and the window goes
    EXPECT_TRUE(recorder->takeUntil([](const ScreenSample& sample) {
      EXPECT_FALSE(shows(sample, kOurBlue));
      return pixel(sample, 175, 105) == kRed;
    })) << "the helper below it again";
  }
}

// Composite gives a window its own picture by copying what the screen shows where it lies, our window
// included where ours covers it; a client that does not repaint on exposure keeps that copy. Those parts
// must never be composed into a picture while they may hold ours.
TEST_F(X11DisplayCaptureTest, AWindowUnderOursThatNeverRepaintsDoesNotCarryOursIntoThePicture) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto helper = TestWindowProcess::open(xvfb->display(), 40, 40, 200, 120, kRed, TestWindowProcess::Options{.noRedraw = true});
  ASSERT_TRUE(helper);
  ASSERT_TRUE(helper->fill(kRed, 0, 0, 200, 120));
  mapOwnWindow(140, 80, 160, 100, kOurBlue);  // already showing when the capture starts

  driver = startCapture();
  ASSERT_TRUE(recorder->waitForSamples(1));
  const ScreenSample first = recorder->samples().front();
  EXPECT_EQ(pixel(first, 60, 60), kRed);
  EXPECT_FALSE(shows(first, kOurBlue));
  // What the helper draws there itself shows, and nothing of ours anywhere meanwhile.
  ASSERT_TRUE(helper->fill(kGreen, 150, 60, 10, 10));
  EXPECT_TRUE(recorder->takeUntil([](const ScreenSample& sample) {
    EXPECT_FALSE(shows(sample, kOurBlue));
    return pixel(sample, 195, 105) == kGreen;
  }));
}

// A window mapped while the screen is redirected starts with a copy of the screen, ours included, like one
// under ours when the redirection starts.
TEST_F(X11DisplayCaptureTest, AWindowMappedOverOursThatHasNotDrawnDoesNotCarryOursIntoThePicture) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  captureOurWindowOverAHelper(200, 120);
  ASSERT_TRUE(recorder->takeUntil([](const ScreenSample& sample) { return pixel(sample, 200, 120) == kRed; }));
  auto late = TestWindowProcess::open(xvfb->display(), 150, 90, 60, 40, kRed, TestWindowProcess::Options{.noRedraw = true});
  ASSERT_TRUE(late);
  // Left out (what lies below shows) while its picture may hold ours; once it draws after the redirection
  // was made again (which copied the screen once more), that shows. It draws until then.
  EXPECT_TRUE(drawsUntilShown(*late, [](const ScreenSample& sample) { return pixel(sample, 155, 95) == kGreen; }));
}

// A window that grows while the screen is redirected gets a new picture whose new parts are copied from the
// screen, ours included.
TEST_F(X11DisplayCaptureTest, AWindowThatGrowsUnderOursDoesNotCarryOursIntoThePicture) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto grower = TestWindowProcess::open(xvfb->display(), 40, 40, 60, 40, kRed, TestWindowProcess::Options{.noRedraw = true});
  ASSERT_TRUE(grower);
  ASSERT_TRUE(grower->fill(kRed, 0, 0, 60, 40));
  mapOwnWindow(140, 80, 160, 100, kOurBlue);  // past the grower until it grows
  driver = startCapture();
  ASSERT_TRUE(recorder->waitForSamples(1));
  ASSERT_TRUE(grower->resize(200, 120));  // now under ours too
  EXPECT_TRUE(drawsUntilShown(*grower, [](const ScreenSample& sample) { return pixel(sample, 45, 45) == kGreen; }));
}

// The server draws a redirected window offscreen: only while a window of ours lies over the captured area, and
// only the windows that share a place with ours. Composite names a window's own picture only while it is
// redirected.
TEST_F(X11DisplayCaptureTest, TheScreenIsRedirectedOnlyWhileOneOfOurWindowsLiesOverTheArea) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto helper = TestWindowProcess::open(xvfb->display(), 40, 40, 200, 120, kRed);
  ASSERT_TRUE(helper);
  auto beside = TestWindowProcess::open(xvfb->display(), 400, 300, 60, 40, kGreen);  // never near ours
  ASSERT_TRUE(beside);
  const auto isRedirected = [&](const TestWindowProcess& window) {
    const xcb_pixmap_t pixmap = xcb_generate_id(x->get());
    xcb_generic_error_t* error = xcb_request_check(x->get(), xcb_composite_name_window_pixmap_checked(x->get(), window.window(), pixmap));
    const bool named = error == nullptr;
    std::free(error);
    if (named) xcb_free_pixmap(x->get(), pixmap);
    return named;
  };
  const auto redirected = [&] { return isRedirected(*helper); };
  driver = startCapture();
  ASSERT_TRUE(recorder->waitForSamples(1));
  EXPECT_FALSE(redirected()) << "none of ours is there";

  const xcb_window_t outside = mapOwnWindow(700, 10, 50, 50, kOurBlue);  // right of the 640x480 area
  ASSERT_TRUE(helper->fill(kGreen, 0, 0, 10, 10));
  ASSERT_TRUE(recorder->takeUntil([](const ScreenSample& sample) { return pixel(sample, 45, 45) == kGreen; }));
  EXPECT_FALSE(redirected()) << "ours lies outside the area";

  const xcb_window_t ours = mapOwnWindow(140, 80, 160, 100, kOurBlue);
  ASSERT_TRUE(helper->fill(kGreen, 150, 60, 10, 10));  // under ours
  EXPECT_TRUE(recorder->takeUntil([](const ScreenSample& sample) {
    EXPECT_FALSE(shows(sample, kOurBlue));
    return pixel(sample, 195, 105) == kGreen;
  }));
  EXPECT_TRUE(redirected());
  EXPECT_FALSE(isRedirected(*beside)) << "only the windows that share a place with ours";

  xcb_unmap_window(x->get(), ours);
  sync();
  constexpr std::uint32_t kOlive = 0x808000;
  ASSERT_TRUE(helper->fill(kOlive, 0, 0, 10, 10));
  ASSERT_TRUE(recorder->takeUntil([](const ScreenSample& sample) { return pixel(sample, 45, 45) == kOlive; }));
  EXPECT_FALSE(redirected()) << "ours is gone";
  xcb_unmap_window(x->get(), outside);
}

// Under our window, where no other window lies, the desktop's wallpaper shows, as it does on the screen
// (and the new one once it changes).
TEST_F(X11DisplayCaptureTest, WhereNoOtherWindowLiesUnderOursTheWallpaperShows) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  // As a wallpaper setter does: a pixmap `side` pixels square, the root's background (tiled), published on
  // the root.
  const auto setWallpaper = [&](std::uint32_t rgb, std::uint16_t side) {
    xcb_connection_t* c = x->get();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_pixmap(c, x->screen().root_depth, pixmap, x->root(), side, side);
    xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t all{0, 0, side, side};
    xcb_poly_fill_rectangle(c, pixmap, gc, 1, &all);
    xcb_free_gc(c, gc);
    constexpr std::string_view kProperty = "_XROOTPMAP_ID";
    auto atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, kProperty.size(), kProperty.data()), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, x->root(), atom->atom, XCB_ATOM_PIXMAP, 32, 1, &pixmap);
    std::free(atom);
    xcb_change_window_attributes(c, x->root(), XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_clear_area(c, 0, x->root(), 0, 0, 0, 0);
    sync();
  };
  ASSERT_NO_FATAL_FAILURE(setWallpaper(kGreen, 64));  // tiled
  // Our window reaches past the helper's right edge, to x 300 and y 180.
  captureOurWindowOverAHelper(200, 120);
  const ScreenSample first = recorder->samples().front();
  EXPECT_EQ(pixel(first, 280, 170), kGreen) << "under ours and past the helper, the wallpaper";
  EXPECT_EQ(pixel(first, 400, 300), kGreen) << "the screen itself";
  EXPECT_FALSE(shows(first, kOurBlue));
  EXPECT_TRUE(recorder->takeUntil([](const ScreenSample& sample) {
    EXPECT_FALSE(shows(sample, kOurBlue));
    return pixel(sample, 200, 120) == kRed;
  })) << "under ours, the helper's window once it drew again";

  constexpr std::uint32_t kOlive = 0x808000;
  ASSERT_NO_FATAL_FAILURE(setWallpaper(kOlive, 640));
  EXPECT_TRUE(recorder->takeUntil([&](const ScreenSample& sample) {
    return pixel(sample, 280, 170) == kOlive && pixel(sample, 400, 300) == kOlive;
  })) << "the new wallpaper, under ours too";
}

TEST_F(X11DisplayCaptureTest, OurWindowThatAppearsOrMovesDuringTheCaptureNeverShows) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto helper = TestWindowProcess::open(xvfb->display(), 40, 40, 200, 120, kRed);
  ASSERT_TRUE(helper);
  driver = startCapture();
  ASSERT_TRUE(recorder->waitForSamples(1));

  const xcb_window_t ours = mapOwnWindow(100, 60, 100, 80, kOurBlue);
  ASSERT_TRUE(helper->fill(kGreen, 0, 0, 10, 10));
  const std::uint32_t position[] = {150, 100};
  xcb_configure_window(x->get(), ours, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
  sync();
  ASSERT_TRUE(helper->fill(kGreen, 190, 110, 10, 10));  // under where ours is now
  // Until a picture shows the fill under our window (taken after every step above), none shows ours.
  EXPECT_TRUE(recorder->takeUntil([](const ScreenSample& sample) {
    EXPECT_FALSE(shows(sample, kOurBlue));
    return pixel(sample, 235, 155) == kGreen;
  }));
}

// A window manager puts each client window into a frame of its own making; the frame around ours, title bar
// included, is ours too.
TEST_F(X11DisplayCaptureTest, UnderAWindowManagerOurFramedWindowIsLeftOut) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const pid_t openbox = fork();
  if (openbox == 0) {
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(openbox, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reap{openbox};

  // Waits while openbox runs, at most `bound`; false when it did not come true.
  const auto waitFor = [&](const std::function<bool()>& condition, std::chrono::seconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
      if (waitpid(openbox, nullptr, WNOHANG) == openbox || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  // A window mapped while the window manager is still starting may be left unframed: wait until it runs.
  const auto managing = [&] {
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    auto atom = xcb_intern_atom_reply(x->get(), xcb_intern_atom(x->get(), 0, sizeof name - 1, name), nullptr);
    auto property = atom ? xcb_get_property_reply(x->get(), xcb_get_property(x->get(), 0, x->root(), atom->atom,
                                                                             XCB_ATOM_WINDOW, 0, 1), nullptr)
                         : nullptr;
    const bool set = property && xcb_get_property_value_length(property) == 4;
    std::free(property);
    std::free(atom);
    return set;
  };
  if (!waitFor(managing)) {
    if (std::getenv("CI") != nullptr) FAIL() << "openbox did not start";
    GTEST_SKIP() << "openbox did not start";
  }

  auto helper = TestWindowProcess::open(xvfb->display(), 40, 40, 200, 120, kRed);
  ASSERT_TRUE(helper);
  const xcb_window_t ours = mapOwnWindow(140, 80, 160, 100, kOurBlue);
  const auto framed = [&] {
    auto tree = xcb_query_tree_reply(x->get(), xcb_query_tree(x->get(), ours), nullptr);
    const bool inFrame = tree && tree->parent != x->root();
    std::free(tree);
    return inFrame;
  };
  // openbox has been seen to drop a map request that came while it was still starting up, though it had
  // already claimed the screen; asking again is what a client would do.
  bool wasFramed = false;
  for (int attempt = 0; attempt < 5 && !wasFramed; ++attempt) {
    if (attempt > 0) {
      xcb_unmap_window(x->get(), ours);
      xcb_map_window(x->get(), ours);
      sync();
    }
    wasFramed = waitFor(framed, 6s);
  }
  ASSERT_TRUE(wasFramed) << "openbox did not frame our window";
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(x->get(), ours, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  sync();

  driver = startCapture();
  ASSERT_TRUE(recorder->waitForSamples(1));
  // The window manager places both windows where it likes; the other one shows, ours does not.
  EXPECT_FALSE(shows(recorder->samples().front(), kOurBlue));
  EXPECT_TRUE(shows(recorder->samples().front(), kRed));
}

// Under a window manager another program's window is its client inside the manager's frame, whose title and
// borders are windows of their own. Covered by one of ours over the whole screen (the privacy curtain), all of
// it must show as it did before ours came, though its client draws only when exposed; where no window lies,
// the root's own colour shows (no wallpaper is published).
TEST_F(X11DisplayCaptureTest, UnderAWindowManagerAFramedWindowUnderOursShowsAsBeforeOverTheRootsColour) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(setRootColour(kDesktop));
  std::unique_ptr<testing::Openbox> openbox;
  VELORINE_START_OPENBOX_OR_SKIP(openbox, xvfb->display());
  helper = TestWindowProcess::open(xvfb->display(), 40, 40, 200, 120, kRed, "Under");
  ASSERT_TRUE(helper);
  ASSERT_TRUE(helper->fill(kGreen, 20, 20, 60, 30));  // painted again whenever it is exposed
  const auto frame = settledFrame(helper->window());
  ASSERT_TRUE(frame) << "openbox did not frame the window";
  const Area place = frame->second;
  const std::vector<std::uint32_t> before = screenAt(place);
  ASSERT_FALSE(before.empty());

  mapOwnCurtain();
  driver = startCapture();
  EXPECT_TRUE(recorder->takeUntil([&](const ScreenSample& sample) {
    EXPECT_FALSE(shows(sample, kOurBlue));
    return showsAt(sample, place, before) && pixel(sample, 630, 470) == kDesktop;
  })) << "the framed window as it was, on the root's colour";
}

// A window that lies above one of ours (the settings window) was not hidden by it, so the redirection exposes
// nothing in it, and its picture is a copy of the screen, which may show ours where it had not drawn yet: it is
// asked to draw those parts again, and so is every window inside its frame, and there it shows as it does on
// the screen.
TEST_F(X11DisplayCaptureTest, UnderAWindowManagerAFramedWindowOverOursShowsThereAsOnTheScreen) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  std::unique_ptr<testing::Openbox> openbox;
  VELORINE_START_OPENBOX_OR_SKIP(openbox, xvfb->display());
  const xcb_window_t ours = mapOwnWindow(100, 100, 300, 200, kOurBlue);
  const auto oursFrame = settledFrame(ours);
  ASSERT_TRUE(oursFrame) << "openbox did not frame our window";
  const Area oursPlace = oursFrame->second;
  helper = TestWindowProcess::open(xvfb->display(), 40, 40, 200, 120, kRed, "Over");
  ASSERT_TRUE(helper);
  ASSERT_TRUE(helper->fill(kGreen, 20, 20, 60, 30));
  // Over ours, wherever openbox put it: the helper's client and title reach into it.
  ASSERT_TRUE(helper->move(oursPlace.x + oursPlace.width - 150, oursPlace.y + oursPlace.height - 90));
  const auto frame = settledFrame(helper->window());
  ASSERT_TRUE(frame) << "openbox did not frame the window";
  const Area place = frame->second;
  ASSERT_LT(place.x, oursPlace.x + oursPlace.width - 100) << "not over ours";
  ASSERT_LT(place.y, oursPlace.y + oursPlace.height - 50) << "not over ours";
  const std::vector<std::uint32_t> onScreen = screenAt(place);
  ASSERT_FALSE(onScreen.empty());

  driver = startCapture();
  EXPECT_TRUE(recorder->takeUntil([&](const ScreenSample& sample) {
    EXPECT_FALSE(shows(sample, kOurBlue));
    return showsAt(sample, place, onScreen);
  })) << "the framed window over ours as the screen shows it";
}

// The root's background cannot be read back by any request: the capture keeps a window of its own whose
// background is the root's, drawn offscreen only. It is painted again from the root's background whenever the
// screen is redirected again, never shows on the screen, and takes no clicks.
TEST_F(X11DisplayCaptureTest, UnderOursTheRootsColourShowsWithoutAnythingOfOursOnTheScreen) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(setRootColour(kDesktop));
  const xcb_window_t ours = mapOwnWindow(100, 100, 300, 200, kOurBlue);
  driver = startCapture();
  EXPECT_TRUE(recorder->takeUntil([](const ScreenSample& sample) {
    EXPECT_FALSE(shows(sample, kOurBlue));
    return pixel(sample, 200, 200) == kDesktop && pixel(sample, 600, 400) == kDesktop;
  })) << "the root's colour under ours";

  // Another colour while ours is there: the screen shows it at once, where no window lies.
  constexpr std::uint32_t kOlive = 0x808000;
  ASSERT_NO_FATAL_FAILURE(setRootColour(kOlive));
  EXPECT_EQ(screenAt({600, 400, 1, 1}), std::vector<std::uint32_t>{kOlive}) << "something of ours covers the root";
  xcb_warp_pointer(x->get(), XCB_NONE, x->root(), 0, 0, 0, 0, 600, 400);
  auto pointer = xcb_query_pointer_reply(x->get(), xcb_query_pointer(x->get(), x->root()), nullptr);
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(pointer->child, XCB_NONE) << "a click on the bare desktop would not reach the root";
  std::free(pointer);

  // Ours goes and comes back: the screen is redirected again, with the new colour under ours.
  xcb_unmap_window(x->get(), ours);
  sync();
  EXPECT_TRUE(recorder->takeUntil([&](const ScreenSample& sample) { return pixel(sample, 200, 200) == kOlive; }));
  xcb_map_window(x->get(), ours);
  sync();
  EXPECT_TRUE(recorder->takeUntil([](const ScreenSample& sample) {
    EXPECT_FALSE(shows(sample, kOurBlue));
    return pixel(sample, 200, 200) == kOlive;
  })) << "the new colour under ours";
}

TEST_F(X11DisplayCaptureTest, AStillScreenDeliversNothingAndADrawingOneSampleWithTheChangedArea) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto helper = TestWindowProcess::open(xvfb->display(), 40, 40, 200, 120, kRed);
  ASSERT_TRUE(helper);
  driver = startCapture();
  ASSERT_TRUE(recorder->waitForSamples(1));
  const std::uint64_t firstSerial = recorder->samples().front().picture->serial;
  EXPECT_NE(firstSerial, 0u);
  EXPECT_EQ(recorder->samples().front().picture->changedSince, 0u) << "the first picture is new everywhere";

  std::this_thread::sleep_for(300ms);  // eighteen frame intervals of a still screen
  EXPECT_EQ(recorder->count(), 1u);

  ASSERT_TRUE(helper->fill(kGreen, 10, 10, 20, 20));  // the screen's (50, 50, 20, 20)
  ASSERT_TRUE(recorder->waitForSamples(2));
  std::this_thread::sleep_for(300ms);
  const auto samples = recorder->samples();
  ASSERT_EQ(samples.size(), 2u);
  const streaming::PixelBuffer& drawn = *samples[1].picture;
  EXPECT_EQ(pixel(samples[1], 55, 55), kGreen);
  EXPECT_EQ(drawn.changedSince, firstSerial);
  ASSERT_FALSE(drawn.changed.empty());
  int changedPixels = 0;
  bool covers = false;
  for (const auto& rect : drawn.changed) {
    changedPixels += rect.width * rect.height;
    covers = covers || (rect.x <= 50 && rect.y <= 50 && rect.x + rect.width >= 70 && rect.y + rect.height >= 70);
  }
  EXPECT_TRUE(covers);
  EXPECT_EQ(changedPixels, 20 * 20);
}

// Each picture held is a segment of the area's size shared with the X server: however deep a queue is asked
// for, two are held at most, neither is written over while held, and a change waits until one is let go of,
// which brings it with nothing else happening on the screen.
TEST_F(X11DisplayCaptureTest, AtMostTwoPicturesAreHeldUntouchedAndAChangeWaitsForOneToBeLetGoOf) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto helper = TestWindowProcess::open(xvfb->display(), 40, 40, 200, 120, kRed);
  ASSERT_TRUE(helper);
  CaptureConfiguration configuration;
  configuration.queueDepth = 6;
  driver = startCapture(configuration);
  ASSERT_TRUE(recorder->waitForSamples(1));
  const std::uint32_t colors[] = {kGreen, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0x808080};
  ASSERT_TRUE(helper->fill(colors[0], 10, 10, 20, 20));
  ASSERT_TRUE(recorder->waitForSamples(2));
  for (const std::uint32_t color : std::span(colors).subspan(1)) {
    ASSERT_TRUE(helper->fill(color, 10, 10, 20, 20));
    std::this_thread::sleep_for(50ms);  // three frame intervals: a picture each, were memory free
  }
  std::this_thread::sleep_for(200ms);
  {
    const auto held = recorder->samples();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(pixel(held[0], 55, 55), kRed);
    EXPECT_EQ(pixel(held[1], 55, 55), colors[0]);
  }
  recorder->dropOldest();
  ASSERT_TRUE(recorder->waitForSamples(2)) << "the change that waited comes once a picture is let go of";
  const auto after = recorder->samples();
  EXPECT_EQ(pixel(after[0], 55, 55), colors[0]) << "the picture still held is not written over";
  EXPECT_EQ(pixel(after[1], 55, 55), colors[4]);
}

// DAMAGE reports a change once until it is fetched: one that comes while a picture is being taken must still
// bring the next picture.
TEST_F(X11DisplayCaptureTest, AWindowThatKeepsMovingIsFollowedToWhereItStops) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto helper = TestWindowProcess::open(xvfb->display(), 0, 0, 40, 40, kRed);
  ASSERT_TRUE(helper);
  driver = startCapture();
  ASSERT_TRUE(recorder->waitForSamples(1));
  for (int step = 1; step <= 60; ++step) ASSERT_TRUE(helper->move(step * 8, step * 6));
  EXPECT_TRUE(recorder->takeUntil([](const ScreenSample& sample) { return pixel(sample, 490, 370) == kRed; }));
}

// Our window dragged over the captured area must not hold the stream back: each picture leaves it out where
// it was when that picture was taken.
TEST_F(X11DisplayCaptureTest, OurWindowDraggedOverTheAreaLetsPicturesThrough) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const xcb_window_t ours = captureOurWindowOverAHelper(400, 300);
  ASSERT_FALSE(HasFailure());

  // Far more moves than frames, from a second connection of this process.
  auto dragger = XcbConnection::open(xvfb->display());
  ASSERT_TRUE(dragger) << dragger.error().description;
  std::atomic<bool> dragging{true};
  std::thread drag([&, c = (*dragger)->get()] {
    for (std::uint32_t step = 0; dragging; ++step) {
      const std::uint32_t position[] = {60 + step % 300, 60 + step % 200};
      xcb_configure_window(c, ours, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
      if (step % 10 == 0) std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
  });
  std::size_t pictures = 0;
  const auto end = std::chrono::steady_clock::now() + 1s;
  recorder->takeUntil([&](const ScreenSample& sample) {
    EXPECT_FALSE(shows(sample, kOurBlue));
    if (std::chrono::steady_clock::now() > end) return true;
    ++pictures;
    return false;
  });
  dragging = false;
  drag.join();
  EXPECT_GE(pictures, 20u) << "the screen changed all the time, and up to 60 pictures a second may come";
}

// Any client can send the root a ConfigureNotify: one claiming our window went elsewhere must not move what
// is left out.
TEST_F(X11DisplayCaptureTest, AForgedMoveOfOurWindowIsNotBelieved) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const xcb_window_t ours = captureOurWindowOverAHelper(200, 120);
  ASSERT_FALSE(HasFailure());

  xcb_configure_notify_event_t forged{};
  forged.response_type = XCB_CONFIGURE_NOTIFY;
  forged.event = x->root();
  forged.window = ours;
  forged.x = 400;
  forged.y = 300;
  forged.width = 160;
  forged.height = 100;
  xcb_send_event(x->get(), 0, x->root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char*>(&forged));
  sync();
  ASSERT_TRUE(helper->fill(kGreen, 0, 0, 10, 10));
  EXPECT_TRUE(recorder->takeUntil([](const ScreenSample& sample) {
    EXPECT_FALSE(shows(sample, kOurBlue));
    return pixel(sample, 45, 45) == kGreen;
  }));
}

TEST_F(X11DisplayCaptureTest, WithoutAWayToFindOurWindowsThereIsNoPictureAtAll) {
  auto options = smallScreen();
  options.extraArguments = {"-extension", "X-Resource"};
  ASSERT_NO_FATAL_FAILURE(startServer(options));
  auto capture = makeDriver(monitorNamed("screen"));
  const auto error = await([&](auto done) { capture->start({}, std::move(done)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, StreamerError::Code::capture);
  EXPECT_NE(error->detail.find("X-Resource"), std::string::npos) << error->detail;
  // The reason reaches the event log, so it is one of the interface's texts.
  EXPECT_EQ(error->description(protocol::Language::turkish),
            "Ekran yakalama başarısız oldu: X sunucusunda X-Resource eklentisi yok, bu yüzden bu programın "
            "pencereleri bulunamıyor")
      << error->description(protocol::Language::turkish);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder->count(), 0u);
}

TEST_F(X11DisplayCaptureTest, WithoutCompositionOurOverlappingWindowHoldsEveryPictureBack) {
  auto options = smallScreen();
  options.extraArguments = {"-extension", "Composite"};
  ASSERT_NO_FATAL_FAILURE(startServer(options));
  auto helper = TestWindowProcess::open(xvfb->display(), 40, 40, 200, 120, kRed);
  ASSERT_TRUE(helper);
  const xcb_window_t ours = mapOwnWindow(140, 80, 160, 100, kOurBlue);
  driver = startCapture();
  ASSERT_TRUE(helper->fill(kGreen, 0, 0, 10, 10));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder->count(), 0u);

  // Once ours is gone, pictures come again.
  xcb_unmap_window(x->get(), ours);
  sync();
  ASSERT_TRUE(recorder->waitForSamples(1));
  for (const auto& sample : recorder->samples()) EXPECT_FALSE(shows(sample, kOurBlue));
}

TEST_F(X11DisplayCaptureTest, UpdatesFollowTheConfigurationsSourceRectangle) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto helper = TestWindowProcess::open(xvfb->display(), 40, 40, 200, 120, kRed);
  ASSERT_TRUE(helper);
  CaptureConfiguration configuration;
  configuration.sourceRect = {20, 20, 100, 50};
  driver = startCapture(configuration);
  ASSERT_TRUE(recorder->waitForSamples(1));
  auto first = recorder->samples().front();
  EXPECT_EQ(first.picture->width, 100);
  EXPECT_EQ(first.picture->height, 50);
  EXPECT_EQ(pixel(first, 30, 30), kRed);  // the screen's (50, 50)

  configuration.sourceRect = {0, 0, 640, 480};
  EXPECT_EQ(await([&](auto done) { driver->updateConfiguration(configuration, std::move(done)); }), std::nullopt);
  ASSERT_TRUE(recorder->waitForSamples(2));
  const auto whole = recorder->samples()[1];
  EXPECT_EQ(whole.picture->width, 640);
  EXPECT_EQ(whole.picture->changedSince, 0u) << "a new area is new everywhere";
}

TEST_F(X11DisplayCaptureTest, FilterUpdateAndStopBeforeAStartSucceedAndAConfigurationIsCancelled) {
  // No server needed: nothing is asked of it before a start.
  auto capture = x11DisplayCaptureFactory(":99999")({1, 640, 480}, recorder, queue);
  EXPECT_EQ(await([&](auto done) { capture->updateFilter(std::move(done)); }), std::nullopt);
  EXPECT_EQ(await([&](auto done) { capture->updateConfiguration({}, std::move(done)); }), StreamerError::cancelled());
  EXPECT_EQ(await([&](auto done) { capture->stop(std::move(done)); }), std::nullopt);
}

TEST_F(X11DisplayCaptureTest, AStartWhoseOutputIsGoneIsCancelled) {
  // No server needed: the start ends before connecting.
  auto capture = x11DisplayCaptureFactory(":99999")({1, 640, 480}, recorder, queue);
  recorder.reset();
  EXPECT_EQ(await([&](auto done) { capture->start({}, std::move(done)); }), StreamerError::cancelled());
}

TEST_F(X11DisplayCaptureTest, AStartOnAnUnknownMonitorOrServerFails) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto unknown = makeDriver(12345);
  const auto error = await([&](auto done) { unknown->start({}, std::move(done)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, StreamerError::Code::capture);

  auto nowhere = x11DisplayCaptureFactory(":99999")({1, 640, 480}, recorder, queue);
  EXPECT_TRUE(await([&](auto done) { nowhere->start({}, std::move(done)); }));
}

// A completion may hold its caller (the streamer, which holds the driver): kept after its call, it would keep
// both, and the capture, alive.
TEST_F(X11DisplayCaptureTest, CompletionsAreLetGoOfOnceCalled) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  driver = makeDriver(monitorNamed("screen"));
  CaptureConfiguration smaller;
  smaller.sourceRect = {0, 0, 320, 240};
  struct Call {
    const char* name;
    std::function<void(DisplayCaptureDriver::Completion)> make;
  };
  const Call calls[] = {
      {"start", [&](auto done) { driver->start({}, std::move(done)); }},
      {"updateFilter", [&](auto done) { driver->updateFilter(std::move(done)); }},
      {"updateConfiguration", [&](auto done) { driver->updateConfiguration(smaller, std::move(done)); }},
  };
  for (const Call& call : calls) {
    auto caller = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = caller;
    EXPECT_EQ(await([&](auto done) { call.make([caller = std::move(caller), done](auto error) { done(error); }); }),
              std::nullopt)
        << call.name;
    // The screen is still: nothing else wakes the capture's thread.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watched.expired()) << call.name;
  }
}

TEST_F(X11DisplayCaptureTest, AFilterUpdateWhileRunningRereadsOurWindows) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  driver = startCapture();
  ASSERT_TRUE(recorder->waitForSamples(1));
  EXPECT_EQ(await([&](auto done) { driver->updateFilter(std::move(done)); }), std::nullopt);
}

TEST_F(X11DisplayCaptureTest, TheServerGoingAwayEndsTheStream) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  driver = startCapture();
  ASSERT_TRUE(recorder->waitForSamples(1));
  xvfb->kill();
  ASSERT_TRUE(recorder->waitForStop());
  EXPECT_EQ(recorder->stops().front().code, StreamerError::Code::capture);
  // A stopped stream answers at once.
  EXPECT_EQ(await([&](auto done) { driver->stop(std::move(done)); }), std::nullopt);
  EXPECT_TRUE(await([&](auto done) { driver->updateFilter(std::move(done)); }));
  driver.reset();
}

TEST_F(X11DisplayCaptureTest, RemovingTheMonitorEndsTheStream) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(captureASideMonitor());
  EXPECT_EQ(recorder->samples().front().picture->width, 640);

  ASSERT_TRUE(xrandr("--delmonitor side"));
  ASSERT_TRUE(recorder->waitForStop());
  EXPECT_NE(recorder->stops().front().detail.find("no longer there"), std::string::npos);
}

TEST_F(X11DisplayCaptureTest, TheScreenShrinkingUnderTheDisplayEndsTheStream) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(captureASideMonitor());

  ASSERT_TRUE(xrandr("--fb 640x480"));
  ASSERT_TRUE(recorder->waitForStop());
}

}  // namespace
}  // namespace velorine::platform::x11
