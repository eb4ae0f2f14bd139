// What the phone and the room see of the desktop while the host's own windows lie over it, through the whole
// program under openbox: windows of other programs that draw only when exposed (the test window helper with a
// few panels, xmessage with its widgets), the root coloured as `xsetroot -solid` does, a phone paired over TLS
// that decodes every frame. With the privacy curtain up, the phone's pictures show the desktop as before it
// came while the room sees black with the curtain's notice; under the open settings window the phone sees what
// lies there; a pop-up mapped under the curtain reaches the phone.

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host_e2e_fixture.h"
#include "support/openbox.h"
#include "support/x11_test_window.h"
#include "watching_phone.h"

namespace velorine {
namespace {

using protocol::server::Privacy;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::uint32_t kPanel = 0xF0F0F0;  // the helper's light panel, like a text area
constexpr std::uint32_t kLine = 0x202020;   // a dark line in it
// The side of the squares whose mean colours two pictures are compared by, and how far apart (of 255) a
// square's mean may be for the encoding; a black hole where a window should be is ten times that.
constexpr int kBlock = 16;
constexpr double kTolerance = 12;

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  friend std::ostream& operator<<(std::ostream& out, const Area& a) {
    return out << a.width << "x" << a.height << "+" << a.x << "+" << a.y;
  }
};

// A decoded picture, BGRA, and when the phone had it.
struct Picture {
  base::Bytes bgra;
  std::chrono::steady_clock::time_point at;

  // The mean of each colour channel (blue, green, red) over `area`.
  std::array<double, 3> mean(const Area& area) const {
    std::array<double, 3> sum{};
    for (int y = area.y; y < area.y + area.height; ++y) {
      for (int x = area.x; x < area.x + area.width; ++x) {
        const std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * kWidth + x) * 4];
        for (int c = 0; c < 3; ++c) sum[c] += p[c];
      }
    }
    for (double& s : sum) s /= static_cast<double>(area.width) * area.height;
    return sum;
  }
  // The largest difference of a channel's mean between the two pictures over any square of `area`.
  double farthestFrom(const Picture& other, const Area& area, const Area& shifted) const {
    double farthest = 0;
    for (int y = 0; y + kBlock <= area.height; y += kBlock) {
      for (int x = 0; x + kBlock <= area.width; x += kBlock) {
        const auto mine = mean({area.x + x, area.y + y, kBlock, kBlock});
        const auto theirs = other.mean({shifted.x + x, shifted.y + y, kBlock, kBlock});
        for (int c = 0; c < 3; ++c) farthest = std::max(farthest, std::abs(mine[c] - theirs[c]));
      }
    }
    return farthest;
  }
  double farthestFrom(const Picture& other, const Area& area) const { return farthestFrom(other, area, area); }
  bool near(const Area& area, std::uint32_t rgb) const {
    const auto m = mean(area);
    return std::abs(m[2] - (rgb >> 16 & 0xFF)) < kTolerance && std::abs(m[1] - (rgb >> 8 & 0xFF)) < kTolerance &&
           std::abs(m[0] - (rgb & 0xFF)) < kTolerance;
  }
};

constexpr Area kScreen{0, 0, kWidth, kHeight};

// The phone decoding every frame it is sent, as the phone does, keeping every picture with its time.
class PhoneScreen : public testing::WatchingPhone {
 public:
  explicit PhoneScreen(TestClient& client)
      : WatchingPhone(client, [this](const protocol::VideoFrame& frame) {
          auto bgra = decoder_.decode(frame);
          if (!bgra.empty() && decoder_.width == kWidth && decoder_.height == kHeight) {
            pictures.push_back({std::move(bgra), std::chrono::steady_clock::now()});
          }
        }) {}

  // Reads until the picture shows what `shows` looks for and then none came for `quiet` (what else is drawing
  // meanwhile arrives); the last picture, or none after `limit`.
  std::optional<Picture> still(const std::function<bool(const Picture&)>& shows, std::chrono::milliseconds quiet = 1500ms,
                               std::chrono::milliseconds limit = 30s) {
    if (!showsWithin(limit, shows)) return std::nullopt;
    const bool settled = until(limit, [&] {
      return !pictures.empty() && std::chrono::steady_clock::now() - pictures.back().at > quiet;
    });
    if (!settled || !shows(pictures.back())) return std::nullopt;
    return pictures.back();
  }
  // Reads until the picture the phone shows passes `shows`; false after `limit`.
  bool showsWithin(std::chrono::milliseconds limit, const std::function<bool(const Picture&)>& shows) {
    return until(limit, [&] { return !pictures.empty() && shows(pictures.back()); });
  }

  std::vector<Picture> pictures;

 private:
  testing::PhoneDecoder decoder_;
};

// The test's own connection to the X server: another program than the host.
class XScreen {
 public:
  explicit XScreen(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XScreen() { xcb_disconnect(c_); }
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;
  bool usable() const { return xcb_connection_has_error(c_) == 0; }

  // The root's child holding `window` (the window manager's frame) and its place; none while unframed.
  std::optional<Area> frameOf(xcb_window_t window) {
    xcb_window_t top = window;
    while (true) {
      auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, top), nullptr);
      const xcb_window_t parent = tree ? tree->parent : XCB_NONE;
      std::free(tree);
      if (parent == XCB_NONE) return std::nullopt;
      if (parent == root_) break;
      top = parent;
    }
    if (top == window) return std::nullopt;
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, top), nullptr);
    std::optional<Area> area;
    if (g) area = Area{g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
    std::free(g);
    return area;
  }

  // Where `window` itself (inside any frame) lies on the screen; none when it cannot be told.
  std::optional<Area> placeOf(xcb_window_t window) {
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
    auto* place = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr);
    std::optional<Area> area;
    if (g && place) area = Area{place->dst_x, place->dst_y, g->width, g->height};
    std::free(g);
    std::free(place);
    return area;
  }

  // The screen as the room sees it, BGRA.
  base::Bytes read() {
    auto* image = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, kWidth, kHeight, ~0u), nullptr);
    base::Bytes pixels;
    if (image) {
      const std::uint8_t* data = xcb_get_image_data(image);
      pixels.assign(data, data + xcb_get_image_data_length(image));
    }
    std::free(image);
    return pixels;
  }

  // An override-redirect window of `rgb` (a menu, a tooltip, a notification) mapped at `area`; it goes with
  // the connection.
  xcb_window_t popUp(const Area& area, std::uint32_t rgb) {
    const xcb_window_t window = xcb_generate_id(c_);
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return window;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_NONE;
};

// Whether `screen` (BGRA) is black but for the curtain's notice: grey, nothing brighter, nothing coloured, and
// little of it.
::testing::AssertionResult blackButTheNotice(const base::Bytes& screen) {
  if (screen.size() != static_cast<std::size_t>(kWidth) * kHeight * 4) return ::testing::AssertionFailure() << "no screen read";
  std::size_t lit = 0;
  for (std::size_t i = 0; i < screen.size(); i += 4) {
    const int b = screen[i], g = screen[i + 1], r = screen[i + 2];
    if (r == 0 && g == 0 && b == 0) continue;
    ++lit;
    if (std::max({r, g, b}) - std::min({r, g, b}) > 4 || r > 0x60) {
      const std::size_t at = i / 4;
      return ::testing::AssertionFailure() << "the room sees " << r << "," << g << "," << b << " at "
                                           << at % kWidth << "," << at / kWidth;
    }
  }
  if (lit > static_cast<std::size_t>(kWidth) * kHeight / 50) return ::testing::AssertionFailure() << lit << " pixels lit";
  return ::testing::AssertionSuccess();
}

class CurtainEndToEndTest : public HostEndToEndTest {
 protected:
  void SetUp() override {
    HostEndToEndTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    VELORINE_START_OPENBOX_OR_SKIP(openbox_, xvfb_->display());
    x_ = std::make_unique<XScreen>(xvfb_->display());
    ASSERT_TRUE(x_->usable());
  }

  void TearDown() override {
    phone_.reset();
    client_.reset();
    x_.reset();
    xmessage_.reset();
    helper_.reset();
    openbox_.reset();
    HostEndToEndTest::TearDown();
  }

  // The helper (a light panel with a dark line on red, painted again whenever it is exposed), framed by
  // openbox and at rest; its frame.
  std::optional<Area> openHelper(int width = 400, int height = 300) {
    helper_ = testing::TestWindowProcess::open(xvfb_->display(), 0, 0, width, height, 0xC03020, "Static Helper");
    if (!helper_ || !helper_->fill(kPanel, 20, 20, width - 40, height - 60) || !helper_->fill(kLine, 40, 40, width / 2, 12)) {
      return std::nullopt;
    }
    return settled(helper_->window());
  }

  // xmessage, whose text and button are windows inside its own, which draw only when exposed.
  bool openXmessage() {
    xmessage_ = start({"xmessage", "-geometry", "+1300+700", "A static window of another program: it draws only when exposed."});
    return xmessage_ != nullptr;
  }

  // Inside the helper's panel, below its line, whatever openbox's decorations are.
  static Area panelOf(const Area& frame) { return {frame.x + 40, frame.y + 90, frame.width - 90, frame.height - 140}; }

  // The window's frame once openbox has placed it and it has stayed there a while.
  std::optional<Area> settled(xcb_window_t window) {
    std::optional<Area> last;
    int steady = 0;
    waitFor(10s, [&] {
      testing::Openbox::wake(xvfb_->display());
      const auto now = x_->frameOf(window);
      const bool same = now && last && now->x == last->x && now->y == last->y && now->width == last->width &&
                        now->height == last->height;
      steady = same ? steady + 1 : 0;
      last = now;
      return steady >= 3;
    });
    return steady >= 3 ? last : std::nullopt;
  }

  // The host's settings window's frame, once it is up.
  std::optional<Area> settingsWindow() {
    std::optional<Area> frame;
    waitFor(10s, [&] {
      // Qt's group leader has the title too, and openbox never frames it.
      const auto found = testing::runCommand({"xdotool", "search", "--onlyvisible", "--name", "^Velorine Tandrel$"},
                                             environment_, 5s);
      if (found.exitCode != 0) return false;
      std::istringstream ids(found.output);
      for (std::string id; !frame && std::getline(ids, id);) {
        frame = settled(static_cast<xcb_window_t>(std::strtoul(id.c_str(), nullptr, 10)));
      }
      return frame.has_value();
    });
    return frame;
  }

  // Whether `picture` shows the helper as it drew itself: its red edge, its panel and the dark line on it.
  bool showsTheHelper(const Picture& picture) {
    const auto at = x_->placeOf(helper_->window());
    if (!at) return false;
    const Area edge{at->x + 4, at->y + 24, 12, at->height - 68};
    const Area panel{at->x + 24, at->y + 58, at->width - 48, at->height - 102};
    const auto line = picture.mean({at->x + 44, at->y + 43, at->width / 2 - 8, 6});
    return picture.near(edge, 0xC03020) && picture.near(panel, kPanel) && std::ranges::all_of(line, [](double c) { return c < 0x80; });
  }

  // Starts the host and sharing, pairs the phone and has it watch until its picture shows the helper and is
  // still; that picture.
  std::optional<Picture> watch() {
    startHost();
    std::vector<std::string> controls;
    client_ = startSharingAndPair(controls);
    if (!client_) return std::nullopt;
    phone_ = std::make_unique<PhoneScreen>(*client_);
    return phone_->still([&](const Picture& picture) { return showsTheHelper(picture); });
  }

  // Raises the curtain from the phone; when the phone read that it is up.
  std::optional<std::chrono::steady_clock::time_point> raiseCurtain() {
    const auto before = phone_->received<Privacy>().size();
    if (!phone_->send(protocol::client::Privacy{true})) return std::nullopt;
    if (!phone_->until(15s, [&] { return phone_->received<Privacy>().size() > before; })) return std::nullopt;
    const Privacy told = phone_->received<Privacy>().back();
    EXPECT_TRUE(told.active) << told.message.value_or("");
    if (!told.active) return std::nullopt;
    return std::chrono::steady_clock::now();
  }

  // Once the curtain is up: the room sees black but for the notice (the curtain is painted when Qt gets to it).
  void expectTheRoomSeesTheCurtain() {
    base::Bytes screen;
    EXPECT_TRUE(waitFor(10s, [&] { return blackButTheNotice(screen = x_->read()); })) << blackButTheNotice(screen);
  }

  // The pop-up under the curtain: the phone sees it, red, over the desktop as before elsewhere.
  void popUpUnderTheCurtain(const Picture& before) {
    const Area place{700, 400, 300, 200};
    x_->popUp(place, 0xFF0000);
    EXPECT_TRUE(phone_->showsWithin(10s, [&](const Picture& now) {
      return now.near({place.x + 8, place.y + 8, place.width - 16, place.height - 16}, 0xFF0000) &&
             now.farthestFrom(before, {0, 0, kWidth, 384}) < kTolerance;
    })) << "the phone does not see the pop-up";
  }

  std::unique_ptr<testing::Openbox> openbox_;
  std::unique_ptr<XScreen> x_;
  std::unique_ptr<testing::TestWindowProcess> helper_;
  std::unique_ptr<ChildProcess> xmessage_;
  std::unique_ptr<TestClient> client_;
  std::unique_ptr<PhoneScreen> phone_;
};

TEST_F(CurtainEndToEndTest, UnderTheCurtainThePhoneSeesTheDesktopAsBeforeAndTheRoomSeesBlack) {
  const auto helper = openHelper();
  ASSERT_TRUE(helper) << "openbox did not frame the helper";
  ASSERT_TRUE(openXmessage());
  const auto before = watch();
  ASSERT_TRUE(before) << "the phone got no still picture: " << (phone_ ? phone_->problem : "not paired");
  ASSERT_TRUE(before->near(panelOf(*helper), kPanel)) << "the helper is not in the picture";

  const auto up = raiseCurtain();
  ASSERT_TRUE(up) << phone_->problem;
  // The picture the phone showed when it read that the curtain was up, and those after it.
  const auto shownAtUp = static_cast<std::ptrdiff_t>(phone_->pictures.size()) - 1;
  // Under the curtain the phone sees the whole desktop as it was: the framed windows, their panels and
  // widgets, and the root's colour.
  const auto asBefore = [&](const Picture& now) { return now.farthestFrom(*before, kScreen) < kTolerance; };
  const bool same = phone_->showsWithin(10s, asBefore);
  EXPECT_TRUE(same) << "the phone's picture differs from before the curtain by "
                    << (phone_->pictures.empty() ? 0 : phone_->pictures.back().farthestFrom(*before, kScreen));
  if (same) {
    const auto& pictures = phone_->pictures;
    const auto firstSame = std::find_if(pictures.begin() + std::max<std::ptrdiff_t>(shownAtUp, 0), pictures.end(), asBefore);
    ASSERT_NE(firstSame, pictures.end());
    // Measured, not asserted (the time the helpers take to draw again is in it, and a loaded machine stretches
    // it): the bench measures it on a release build.
    std::printf("the phone saw the desktop %lld ms after it read that the curtain was up\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::max(firstSame->at, *up) - *up).count()));
  }
  expectTheRoomSeesTheCurtain();

  // What changes under the curtain keeps arriving.
  constexpr std::uint32_t kChanged = 0x20A040;
  ASSERT_TRUE(helper_->fill(kChanged, 20, 20, 120, 30));
  const Area changed{helper->x + 40, helper->y + 50, 80, 10};  // inside the fill, whatever the frame's borders
  EXPECT_TRUE(phone_->showsWithin(10s, [&](const Picture& now) { return now.near(changed, kChanged); }))
      << "the change under the curtain did not reach the phone";
  // Elsewhere the desktop is as it was.
  const int below = (helper->y + helper->height + kBlock - 1) / kBlock * kBlock;
  const int right = (helper->x + helper->width + kBlock - 1) / kBlock * kBlock;
  EXPECT_LT(phone_->pictures.back().farthestFrom(*before, {0, below, kWidth, kHeight - below}), kTolerance)
      << "below the helper the desktop changed";
  EXPECT_LT(phone_->pictures.back().farthestFrom(*before, {right, 0, kWidth - right, kHeight}), kTolerance)
      << "right of the helper the desktop changed";
  expectTheRoomSeesTheCurtain();
}

// The settings window stays open while a phone watches: the helper moved under it shows there as it did
// beside it, and where no window lies under it, the root's colour.
TEST_F(CurtainEndToEndTest, UnderTheOpenSettingsWindowThePhoneSeesWhatLiesThere) {
  const auto helper = openHelper(240, 200);
  ASSERT_TRUE(helper) << "openbox did not frame the helper";
  const auto before = watch();
  ASSERT_TRUE(before) << "the phone got no still picture: " << (phone_ ? phone_->problem : "not paired");
  const auto settings = settingsWindow();
  ASSERT_TRUE(settings) << "no settings window";
  ASSERT_GT(settings->width, helper->width + 2 * kBlock);
  ASSERT_GT(settings->height, helper->height + 2 * kBlock);
  ASSERT_TRUE(before->near(panelOf(*helper), kPanel)) << "the helper is not in the picture";

  // Moved under the settings window (which was mapped after it, so lies above it).
  ASSERT_TRUE(helper_->move(settings->x + kBlock, settings->y + 2 * kBlock));
  const auto under = settled(helper_->window());
  ASSERT_TRUE(under);
  ASSERT_GE(under->x, settings->x);
  ASSERT_GE(under->y, settings->y);
  ASSERT_LE(under->x + under->width, settings->x + settings->width);
  ASSERT_LE(under->y + under->height, settings->y + settings->height);
  // Whole squares of the helper's frame, as the phone saw it beside the settings window.
  const Area moved{under->x, under->y, under->width / kBlock * kBlock, under->height / kBlock * kBlock};
  const Area was{helper->x, helper->y, moved.width, moved.height};
  const Area bare{under->x + under->width + 2, settings->y + 2, settings->x + settings->width - under->x - under->width - 4,
                  settings->height - 4};
  const bool shown = phone_->showsWithin(10s, [&](const Picture& now) {
    return now.farthestFrom(*before, moved, was) < kTolerance &&
           (bare.width < kBlock || now.near(bare, std::uint32_t{kDesktopRed} << 16 | kDesktopGreen << 8 | kDesktopBlue));
  });
  EXPECT_TRUE(shown) << "under the settings window at " << *settings << " the helper at " << moved << " differs by "
                     << (phone_->pictures.empty() ? 0 : phone_->pictures.back().farthestFrom(*before, moved, was));
}

TEST_F(CurtainEndToEndTest, APopUpMappedUnderTheCurtainIsBlackToTheRoomAndSeenByThePhone) {
  ASSERT_TRUE(openHelper());
  const auto before = watch();
  ASSERT_TRUE(before) << "the phone got no still picture: " << (phone_ ? phone_->problem : "not paired");
  ASSERT_TRUE(raiseCurtain()) << phone_->problem;
  expectTheRoomSeesTheCurtain();
  popUpUnderTheCurtain(*before);
  expectTheRoomSeesTheCurtain();
}

}  // namespace
}  // namespace velorine
