#include "platform/x11/x11_virtual_display.h"

#include <xcb/randr.h>

#include <algorithm>

#include "x11_fixture.h"

namespace velorine::platform::x11 {
namespace {

// A desktop of 1920 x 1080 on a framebuffer that may grow to 4096 x 2160.
testing::Xvfb::Options roomyScreen() { return {}; }

class X11VirtualDisplayTest : public X11Fixture {
 protected:
  void start(const testing::Xvfb::Options& options = roomyScreen()) {
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    auto own = XcbConnection::open(xvfb->display());
    ASSERT_TRUE(own) << own.error().description;
    shared = std::shared_ptr<XcbConnection>(std::move(*own));
    displays = std::make_unique<X11VirtualDisplays>(shared);
  }

  std::optional<streaming::PointRect> workspaceBounds(std::string_view name = kWorkspaceMonitorName) {
    auto listed = readDisplays(*x);
    if (!listed) return std::nullopt;
    for (const auto& display : *listed) {
      if (display.name == name) return display.bounds;
    }
    return std::nullopt;
  }
  std::pair<int, int> framebuffer() {
    auto geometry = xcb_get_geometry_reply(x->get(), xcb_get_geometry(x->get(), x->root()), nullptr);
    std::pair<int, int> size{geometry->width, geometry->height};
    std::free(geometry);
    return size;
  }
  std::pair<int, int> windowPlace(xcb_window_t window) {
    auto geometry = xcb_get_geometry_reply(x->get(), xcb_get_geometry(x->get(), window), nullptr);
    std::pair<int, int> place{geometry->x, geometry->y};
    std::free(geometry);
    return place;
  }

  std::shared_ptr<XcbConnection> shared;
  std::unique_ptr<X11VirtualDisplays> displays;
};

TEST_F(X11VirtualDisplayTest, AMonitorBesideTheDesktopOverAGrownFramebuffer) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(displays->supported());
  auto screen = displays->create(1280, 800, 60);
  ASSERT_TRUE(screen);
  EXPECT_EQ(workspaceBounds(), (streaming::PointRect{1920, 0, 1280, 800}));
  EXPECT_EQ(screen->displayID(), monitorNamed(std::string(kWorkspaceMonitorName)));
  EXPECT_EQ(framebuffer(), (std::pair{3200, 1080}));

  ASSERT_TRUE(screen->resize(1440, 900, 120));
  EXPECT_EQ(workspaceBounds(), (streaming::PointRect{1920, 0, 1440, 900}));
  EXPECT_EQ(framebuffer(), (std::pair{3360, 1080}));
  // A size the framebuffer cannot hold is refused and the monitor stays as it was.
  EXPECT_FALSE(screen->resize(2560, 2560, 60));
  EXPECT_EQ(workspaceBounds(), (streaming::PointRect{1920, 0, 1440, 900}));
  EXPECT_EQ(framebuffer(), (std::pair{3360, 1080}));

  // Windows on it come back onto the primary monitor before it goes; the framebuffer shrinks.
  const auto onWorkspace = mapOwnWindow(2100, 200, 300, 200, 0x00ff00);
  const auto straddling = mapOwnWindow(1800, 100, 200, 100, 0x0000ff);  // centre at 1900: stays
  screen.reset();
  sync();
  EXPECT_FALSE(workspaceBounds());
  EXPECT_EQ(framebuffer(), (std::pair{1920, 1080}));
  EXPECT_EQ(windowPlace(onWorkspace), (std::pair{180, 200}));
  EXPECT_EQ(windowPlace(straddling), (std::pair{1800, 100}));
}

TEST_F(X11VirtualDisplayTest, SizesAndRatesOutsideTheLimitsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_FALSE(displays->create(319, 800, 60));
  EXPECT_FALSE(displays->create(1280, 2561, 60));
  EXPECT_FALSE(displays->create(1280, 800, 0));
  EXPECT_FALSE(displays->create(1280, 800, 121));
  EXPECT_FALSE(workspaceBounds());
  auto screen = displays->create(320, 320, 1);
  ASSERT_TRUE(screen);
  EXPECT_FALSE(screen->resize(2561, 800, 60));
  EXPECT_FALSE(screen->resize(800, 800, 121));
  EXPECT_EQ(workspaceBounds(), (streaming::PointRect{1920, 0, 320, 320}));
}

TEST_F(X11VirtualDisplayTest, TheSizeCheckPutsAMovedMonitorBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto screen = displays->create(1280, 800, 60);
  ASSERT_TRUE(screen);
  screen->selectHiDPI(1280, 800);
  EXPECT_EQ(workspaceBounds(), (streaming::PointRect{1920, 0, 1280, 800}));
  ASSERT_TRUE(xrandr("--delmonitor " + std::string(kWorkspaceMonitorName)));
  screen->selectHiDPI(1280, 800);
  EXPECT_EQ(workspaceBounds(), (streaming::PointRect{1920, 0, 1280, 800}));
}

// The room our own monitor takes is free to show a workspace display in: a wide one up (1942 x 896 leaves
// the framebuffer 234 pixels to grow) leaves the desktop supported, and the same monitor turned upright fits.
TEST_F(X11VirtualDisplayTest, OurOwnMonitorLeavesTheDesktopSupported) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto screen = displays->create(1942, 896, 60);
  ASSERT_TRUE(screen);
  EXPECT_EQ(framebuffer(), (std::pair{3862, 1080}));
  EXPECT_TRUE(displays->supported());
  ASSERT_TRUE(screen->resize(896, 1942, 60));
  EXPECT_EQ(workspaceBounds(), (streaming::PointRect{1920, 0, 896, 1942}));
  EXPECT_TRUE(displays->supported());
  screen.reset();
  EXPECT_TRUE(displays->supported());
}

// The phone lists the workspace display by the monitor's name.
TEST_F(X11VirtualDisplayTest, TheMonitorIsNamedVelorine) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto screen = displays->create(1280, 800, 60);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->displayID(), monitorNamed("Velorine"));
  const auto listed = readDisplays(*x);
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::count_if(listed->begin(), listed->end(), [](const auto& d) { return d.name == "Velorine"; }), 1);
}

TEST_F(X11VirtualDisplayTest, NoRoomToGrowMeansNotSupported) {
  auto options = roomyScreen();
  options.maxWidth = 1920 + 319;
  ASSERT_NO_FATAL_FAILURE(start(options));
  EXPECT_FALSE(displays->supported());
  EXPECT_FALSE(displays->create(320, 320, 60));
}

// Under the monitor's name now and under the name it had before.
TEST_F(X11VirtualDisplayTest, AMonitorLeftByADeadRunIsRemovedWithItsWindowsMovedBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_FALSE(removeLeftoverWorkspace(shared));
  for (const std::string name : {"Velorine", "VELORINE-WORKSPACE"}) {
    SCOPED_TRACE(name);
    // What a run that died leaves: the wider framebuffer and its monitor.
    ASSERT_TRUE(xrandr("--fb 3200x1080"));
    ASSERT_TRUE(xrandr("--setmonitor " + name + " 1280/338x800/211+1920+0 none"));
    EXPECT_TRUE(workspaceBounds(name));
    if (name == kWorkspaceMonitorName) {
      EXPECT_FALSE(displays->create(1280, 800, 60)) << "a monitor of ours is never taken over";
    }
    const auto window = mapOwnWindow(2500, 300, 200, 100, 0xff0000);
    EXPECT_TRUE(removeLeftoverWorkspace(shared));
    sync();
    EXPECT_FALSE(workspaceBounds(name));
    EXPECT_EQ(framebuffer(), (std::pair{1920, 1080}));
    EXPECT_EQ(windowPlace(window), (std::pair{580, 300}));
  }
}

}  // namespace
}  // namespace velorine::platform::x11
