// Fitting a window to the phone through the whole program, under openbox: a paired phone asks for the front
// window (another program's) to fit its screen; the window gets the phone's size enlarged, centred on the
// shared display, and the phone is told where it is as fractions of the display. Moved on this computer, the
// phone hears its new place within the half-second check; closed, that it closed; put back, the window has
// its old frame again. A full-screen window is refused with the text the phone shows. With a workspace display
// up, the phone moves the desktop's windows onto it, and they come back where they were when it ends.

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_e2e_fixture.h"
#include "protocol/quick_command.h"
#include "protocol/quick_reply.h"
#include "support/openbox.h"
#include "support/x11_test_window.h"
#include "watching_phone.h"

namespace velorine {
namespace {

namespace fs = std::filesystem;
using protocol::server::WindowFit;

constexpr int kDesktopWidth = 1920;
constexpr int kDesktopHeight = 1080;
constexpr std::uint32_t kHelperColour = 0x20A040;
// The phone's screen in points; the window is fitted at 1.25 times that.
constexpr double kPhoneWidth = 390;
constexpr double kPhoneHeight = 844;
constexpr char kHelperName[] = "Fit Helper";

// A window's outer frame (decorations included) as the X server and the window manager place it.
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  bool near(const Frame& other, double slack = 1.5) const {
    return std::abs(x - other.x) <= slack && std::abs(y - other.y) <= slack && std::abs(width - other.width) <= slack &&
           std::abs(height - other.height) <= slack;
  }
  friend std::ostream& operator<<(std::ostream& out, const Frame& f) {
    return out << f.width << "x" << f.height << "+" << f.x << "+" << f.y;
  }
};

// The frame the phone was told, in desktop points.
Frame told(const WindowFit& fit) {
  return {fit.x * kDesktopWidth, fit.y * kDesktopHeight, fit.width * kDesktopWidth, fit.height * kDesktopHeight};
}

// Reads windows' frames on a connection of the test's own.
class XFrames {
 public:
  explicit XFrames(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  ~XFrames() { xcb_disconnect(c_); }
  XFrames(const XFrames&) = delete;
  XFrames& operator=(const XFrames&) = delete;
  bool usable() const { return xcb_connection_has_error(c_) == 0; }

  // The client window's place on the root, widened by the extents the window manager put around it.
  std::optional<Frame> frame(xcb_window_t window) const {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
    auto* place = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root, 0, 0), nullptr);
    std::optional<Frame> result;
    if (geometry && place) {
      result = Frame{static_cast<double>(place->dst_x), static_cast<double>(place->dst_y),
                     static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
      static constexpr char kExtents[] = "_NET_FRAME_EXTENTS";
      auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, sizeof kExtents - 1, kExtents), nullptr);
      auto* extents = atom ? xcb_get_property_reply(
                                 c_, xcb_get_property(c_, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 4), nullptr)
                           : nullptr;
      if (extents && xcb_get_property_value_length(extents) == 16) {
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(extents));  // left right top bottom
        result->x -= v[0];
        result->y -= v[2];
        result->width += v[0] + v[1];
        result->height += v[2] + v[3];
      }
      std::free(extents);
      std::free(atom);
    }
    std::free(geometry);
    std::free(place);
    return result;
  }

 private:
  xcb_connection_t* c_;
};

// The phone as these tests read it: what it was told of the fitted window, in order.
class Phone : public testing::WatchingPhone {
 public:
  using WatchingPhone::WatchingPhone;

  // Every `windowFit` so far.
  std::vector<WindowFit> fits() const { return received<WindowFit>(); }

  // Waits for the next `windowFit`.
  std::optional<WindowFit> nextFit(std::chrono::milliseconds limit = 15s) {
    const auto seen = fits().size();
    if (!until(limit, [&] { return fits().size() > seen; })) return std::nullopt;
    return fits()[seen];
  }
};

class HostWindowEndToEndTest : public HostEndToEndTest {
 protected:
  void SetUp() override {
    HostEndToEndTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The helper's desktop entry gives its application the name the phone is told.
    const auto data = scratch_.path() / "data";
    fs::create_directories(data / "applications");
    std::ofstream(data / "applications" / "velorine-e2e-fit-helper.desktop")
        << "[Desktop Entry]\nType=Application\nName=" << kHelperName
        << "\nExec=true\nStartupWMClass=VelorineTestWindow\n";
    environment_.push_back("XDG_DATA_HOME=" + data.string());
    environment_.push_back("XDG_DATA_DIRS=" + (scratch_.path() / "system").string());
    VELORINE_START_OPENBOX_OR_SKIP(openbox_, xvfb_->display());
    x_ = std::make_unique<XFrames>(xvfb_->display());
    ASSERT_TRUE(x_->usable());
  }

  void TearDown() override {
    x_.reset();
    openbox_.reset();
    HostEndToEndTest::TearDown();
  }

  // Starts the host and sharing, and pairs a phone; its connection, or none.
  std::unique_ptr<TestClient> startPhone() {
    startHost();
    std::vector<std::string> controls;
    return startSharingAndPair(controls);
  }

  std::unique_ptr<testing::TestWindowProcess> openHelper(bool fullScreen = false, int x = 300, int y = 200) {
    const testing::TestWindowProcess::Options options{.title = "Fit Helper Window", .fullScreen = fullScreen};
    return testing::TestWindowProcess::open(xvfb_->display(), x, y, 400, 300, kHelperColour, options);
  }

  // Waits for the window manager to have the window framed and resting, and returns that frame.
  std::optional<Frame> settled(xcb_window_t window, std::chrono::milliseconds limit = 10s) {
    std::optional<Frame> last;
    int steady = 0;
    waitFor(limit, [&] {
      testing::Openbox::wake(xvfb_->display());
      const auto now = x_->frame(window);
      steady = now && last && now->near(*last, 0) ? steady + 1 : 0;
      last = now;
      return steady >= 3;
    });
    return steady >= 3 ? last : std::nullopt;
  }

  // Brings the window to the front the way a pager does, and waits until the window manager made it active.
  bool activate(xcb_window_t window) {
    char id[16];
    std::snprintf(id, sizeof id, "%u", window);
    if (testing::runCommand({"xdotool", "windowactivate", id}, environment_, 10s).exitCode != 0) return false;
    return waitFor(10s, [&] {
      testing::Openbox::wake(xvfb_->display());
      const auto active = testing::runCommand({"xdotool", "getactivewindow"}, environment_, 5s);
      return active.exitCode == 0 && std::strtoul(active.output.c_str(), nullptr, 10) == window;
    });
  }

  std::unique_ptr<testing::Openbox> openbox_;
  std::unique_ptr<XFrames> x_;
};

TEST_F(HostWindowEndToEndTest, TheFrontWindowFitsThePhoneIsFollowedAndGoesBack) {
  auto helper = openHelper();
  ASSERT_NE(helper, nullptr);
  const auto before = settled(helper->window());
  ASSERT_TRUE(before) << "the helper never came to rest";
  auto client = startPhone();
  ASSERT_TRUE(client);
  Phone phone(*client);
  ASSERT_TRUE(activate(helper->window())) << "the helper did not come to the front";

  // Fitted: the phone's size enlarged by a quarter, centred on the shared display.
  ASSERT_TRUE(phone.send(protocol::client::FitWindow{true, kPhoneWidth, kPhoneHeight}));
  const auto fitted = phone.nextFit();
  ASSERT_TRUE(fitted) << "no windowFit after the fit";
  ASSERT_TRUE(fitted->active) << fitted->message.value_or("");
  EXPECT_EQ(fitted->app, kHelperName);
  EXPECT_EQ(fitted->message, std::nullopt);
  const Frame expected{(kDesktopWidth - kPhoneWidth * 1.25) / 2, (kDesktopHeight - kPhoneHeight * 1.25) / 2,
                       kPhoneWidth * 1.25, kPhoneHeight * 1.25};
  // The window manager carries the resize out when it gets to it; the first answer already tells where it
  // put the window, with no need of the half-second check to correct it.
  EXPECT_TRUE(told(*fitted).near(expected)) << told(*fitted) << " told, " << expected << " expected";
  const auto onScreen = settled(helper->window());
  ASSERT_TRUE(onScreen);
  EXPECT_TRUE(onScreen->near(expected)) << *onScreen << " on the screen, " << expected << " expected";
  EXPECT_TRUE(told(*fitted).near(*onScreen)) << told(*fitted) << " told, " << *onScreen << " on the screen";

  // Moved on this computer: the phone hears the new place at the next check.
  ASSERT_TRUE(helper->move(100, 20));
  const auto moved = settled(helper->window());
  ASSERT_TRUE(moved);
  ASSERT_FALSE(moved->near(*onScreen)) << "the window manager did not move the window";
  const bool heard = phone.until(5s, [&] { return !phone.fits().empty() && told(phone.fits().back()).near(*moved); });
  EXPECT_TRUE(heard) << "the phone was last told " << told(phone.fits().back()) << ", the window is at " << *moved;
  EXPECT_TRUE(phone.fits().back().active);

  // Put back: the phone hears that nothing is fitted, and the window has its frame from before the fit.
  ASSERT_TRUE(phone.send(protocol::client::FitWindow{false, 0, 0}));
  const auto back = phone.nextFit();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->active);
  EXPECT_EQ(back->message, std::nullopt);
  EXPECT_TRUE(waitFor(10s, [&] {
    const auto frame = settled(helper->window(), 2s);
    return frame && frame->near(*before);
  })) << "the window is not back at "
      << *before;
}

TEST_F(HostWindowEndToEndTest, AFittedWindowThatClosesIsReported) {
  auto helper = openHelper();
  ASSERT_NE(helper, nullptr);
  ASSERT_TRUE(settled(helper->window()));
  auto client = startPhone();
  ASSERT_TRUE(client);
  Phone phone(*client);
  ASSERT_TRUE(activate(helper->window()));
  ASSERT_TRUE(phone.send(protocol::client::FitWindow{true, kPhoneWidth, kPhoneHeight}));
  const auto fitted = phone.nextFit();
  ASSERT_TRUE(fitted && fitted->active) << (fitted ? fitted->message.value_or("") : "no windowFit");

  helper.reset();  // its process ends, and its window with it
  const bool told = phone.until(5s, [&] { return !phone.fits().back().active; });
  ASSERT_TRUE(told) << "the phone was not told that the window closed";
  EXPECT_EQ(phone.fits().back().message, "Uydurulan pencere kapandı.");
}

TEST_F(HostWindowEndToEndTest, AFullScreenWindowIsRefused) {
  auto helper = openHelper(true);
  ASSERT_NE(helper, nullptr);
  const auto before = settled(helper->window());
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->near({0, 0, kDesktopWidth, kDesktopHeight})) << "not full screen: " << *before;
  auto client = startPhone();
  ASSERT_TRUE(client);
  Phone phone(*client);
  ASSERT_TRUE(activate(helper->window()));
  ASSERT_TRUE(phone.send(protocol::client::FitWindow{true, kPhoneWidth, kPhoneHeight}));
  const auto refused = phone.nextFit();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->active);
  EXPECT_EQ(refused->message, std::string(kHelperName) + " tam ekranda. Önce tam ekrandan çık.");
  const auto after = settled(helper->window());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->near(*before)) << "the full-screen window was changed: " << *after;
}

TEST_F(HostWindowEndToEndTest, DesktopWindowsMoveOntoTheWorkspaceDisplayAndComeBackWhenItEnds) {
  auto helper = openHelper();
  ASSERT_NE(helper, nullptr);
  const auto before = settled(helper->window());
  ASSERT_TRUE(before);
  auto client = startPhone();
  ASSERT_TRUE(client);
  Phone phone(*client);

  // Nothing to move while no workspace display is shared.
  const auto early = phone.ask(protocol::quick::WorkspaceWindows{true});
  ASSERT_TRUE(early);
  EXPECT_EQ(early->statusCode, "workspace.inactive");

  const auto started = phone.ask(protocol::quick::Workspace{protocol::WorkspacePreset::balanced, std::nullopt});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->statusCode, std::nullopt) << started->message.value_or("");
  const auto moved = phone.ask(protocol::quick::WorkspaceWindows{true});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->statusCode, std::nullopt) << moved->message.value_or("");
  ASSERT_TRUE(moved->workspace);
  EXPECT_EQ(moved->workspace->movedWindows, 1);
  // The workspace display lies right of the desktop.
  const auto there = settled(helper->window());
  ASSERT_TRUE(there);
  EXPECT_GE(there->x, kDesktopWidth) << "the helper is at " << *there;

  // Ending the workspace display sends the window home.
  const auto ended = phone.ask(protocol::quick::Workspace{});
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->statusCode, std::nullopt);
  EXPECT_TRUE(waitFor(10s, [&] {
    const auto frame = settled(helper->window(), 2s);
    return frame && frame->near(*before);
  })) << "the window is not back at "
      << *before;
  EXPECT_TRUE(phone.until(5s, [&] {
    const auto* reply = phone.last<protocol::server::Quick>();
    return reply && reply->reply.workspace && reply->reply.workspace->movedWindows == 0;
  })) << "the phone was not told that no window is away";
}

TEST_F(HostWindowEndToEndTest, AWindowClosedOnTheWorkspaceDisplayIsNoLongerAwayAndTheOtherComesHome) {
  auto kept = openHelper();
  auto closed = openHelper(false, 900, 500);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(closed, nullptr);
  const auto before = settled(kept->window());
  ASSERT_TRUE(before);
  ASSERT_TRUE(settled(closed->window()));
  auto client = startPhone();
  ASSERT_TRUE(client);
  Phone phone(*client);

  const auto started = phone.ask(protocol::quick::Workspace{protocol::WorkspacePreset::balanced, std::nullopt});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->statusCode, std::nullopt) << started->message.value_or("");
  const auto moved = phone.ask(protocol::quick::WorkspaceWindows{true});
  ASSERT_TRUE(moved && moved->workspace);
  ASSERT_EQ(moved->workspace->movedWindows, 2);

  // One window closes while it is away; bringing the windows home forgets it and brings the other back.
  closed.reset();
  const auto restored = phone.ask(protocol::quick::WorkspaceWindows{false});
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->statusCode, std::nullopt) << "a closed window still counts as away";
  ASSERT_TRUE(restored->workspace);
  EXPECT_EQ(restored->workspace->movedWindows, 0);
  EXPECT_TRUE(waitFor(10s, [&] {
    const auto frame = settled(kept->window(), 2s);
    return frame && frame->near(*before);
  })) << "the window is not back at "
      << *before;
}

}  // namespace
}  // namespace velorine
