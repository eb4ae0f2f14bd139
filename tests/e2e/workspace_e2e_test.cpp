// The workspace display through the whole program, on an X server whose framebuffer may grow past its
// 1920 x 1080 desktop: a paired phone asks for a workspace display; the monitor appears beside the desktop at
// the asked size, the phone is told so and decodes the new display at that size, and a window of another
// program moved onto it is in the picture; a phone-fitted start resizes the same monitor. Turning the
// workspace off brings that window back onto the desktop and shrinks the framebuffer to what it was; so do
// the phone leaving, the program ending, and the next run after one that died. Then the host model on the
// same X adapters: a second start while the first still waits for its display takes the one display over,
// and a size the framebuffer cannot hold ends the workspace; nothing is left behind.

#include <gmock/gmock.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/host_model_fixture.h"
#include "host_e2e_fixture.h"
#include "platform/x11/x11_display_inventory.h"
#include "platform/x11/x11_virtual_display.h"
#include "platform/x11/xcb_connection.h"
#include "protocol/quick_command.h"
#include "protocol/quick_reply.h"
#include "support/x11_test_window.h"
#include "watching_phone.h"

namespace velorine {
namespace {

namespace quick = protocol::quick;
using protocol::WorkspacePreset;

constexpr int kDesktopWidth = 1920;
constexpr int kDesktopHeight = 1080;
// The "balanced" preset: 1280 points on the long side at 16:10.
constexpr int kWorkspaceWidth = 1280;
constexpr int kWorkspaceHeight = 800;
// A phone of 800 x 400 points fitted: 1400 x 700.
constexpr int kFittedWidth = 1400;
constexpr int kFittedHeight = 700;
constexpr std::uint32_t kHelperColour = 0xE01010;
constexpr int kHelperWidth = 320;
constexpr int kHelperHeight = 240;

template <class T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;

// A phone of width x height points held sideways, at 3 pixels a point and 60 Hz.
protocol::DeviceWorkspaceGeometry landscapePhone(int width, int height) {
  protocol::DeviceWorkspaceGeometry phone;
  phone.width = width;
  phone.height = height;
  phone.pixelWidth = 3 * width;
  phone.pixelHeight = 3 * height;
  phone.nativeScale = 3;
  phone.landscape = true;
  phone.refreshRate = 60;
  return phone;
}

// What the test reads of the X server on a connection of its own.
class XState {
 public:
  explicit XState(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  ~XState() { xcb_disconnect(c_); }
  XState(const XState&) = delete;
  XState& operator=(const XState&) = delete;

  bool usable() const { return xcb_connection_has_error(c_) == 0; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

  struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Area&, const Area&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Area& a) {
      return out << a.width << "x" << a.height << "+" << a.x << "+" << a.y;
    }
  };

  Area geometry(xcb_window_t window) const {
    XReply<xcb_get_geometry_reply_t> reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr),
                                           &std::free);
    if (!reply) return {};
    return {reply->x, reply->y, reply->width, reply->height};
  }
  std::pair<int, int> framebuffer() const {
    const auto area = geometry(root());
    return {area.width, area.height};
  }

  xcb_atom_t atom(const std::string& name) const {
    XReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, static_cast<std::uint16_t>(name.size()), name.c_str()),
                              nullptr),
        &std::free);
    return reply ? reply->atom : XCB_ATOM_NONE;
  }

  // Every RandR monitor, by its name's atom.
  std::vector<std::pair<xcb_atom_t, Area>> monitors() const {
    std::vector<std::pair<xcb_atom_t, Area>> found;
    XReply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root(), 1), nullptr), &std::free);
    if (!reply) return found;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      found.emplace_back(it.data->name, Area{it.data->x, it.data->y, it.data->width, it.data->height});
    }
    return found;
  }
  std::optional<Area> workspaceMonitor() const {
    const xcb_atom_t name = atom(std::string(platform::x11::kWorkspaceMonitorName));
    for (const auto& [atom, area] : monitors()) {
      if (atom == name) return area;
    }
    return std::nullopt;
  }

  // The top-level window of class `className` (without a window manager, a child of the root).
  std::optional<xcb_window_t> windowOfClass(std::string_view className) const {
    XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root()), nullptr), &std::free);
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      XReply<xcb_get_property_reply_t> property(
          xcb_get_property_reply(c_, xcb_get_property(c_, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
                                 nullptr),
          &std::free);
      if (!property) continue;
      const std::string value(static_cast<const char*>(xcb_get_property_value(property.get())),
                              static_cast<std::size_t>(xcb_get_property_value_length(property.get())));
      if (value.find(className) != std::string::npos) return children[i];
    }
    return std::nullopt;
  }

 private:
  xcb_connection_t* c_;
};

// A decoded picture as the phone shows it.
struct Picture {
  int width = 0;
  int height = 0;
  base::Bytes bgra;

  bool near(int x, int y, std::uint32_t rgb) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    const std::uint8_t* p = &bgra.at(static_cast<std::size_t>((y * width + x) * 4));
    const auto close = [](int a, std::uint32_t b) { return std::abs(a - static_cast<int>(b & 0xFF)) < 40; };
    return close(p[2], rgb >> 16) && close(p[1], rgb >> 8) && close(p[0], rgb);
  }
  std::string colourAt(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return "outside";
    const std::uint8_t* p = &bgra.at(static_cast<std::size_t>((y * width + x) * 4));
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", p[2], p[1], p[0]);
    return text;
  }
  // What the phone saw last, for a failure's message.
  std::string describe(const XState::Area& area) const {
    return std::to_string(width) + "x" + std::to_string(height) + ", centre of " + std::to_string(area.x) + "," +
           std::to_string(area.y) + " " + colourAt(area.x + area.width / 2, area.y + area.height / 2) +
           ", left of it " + colourAt(area.x - 12, area.y + area.height / 2);
  }
  // The area is `rgb` at its centre and a few points inside two corners, and something else just outside it.
  bool shows(const XState::Area& area, std::uint32_t rgb) const {
    const int inset = 12;
    const int right = area.x + area.width - 1;
    const int bottom = area.y + area.height - 1;
    return near(area.x + area.width / 2, area.y + area.height / 2, rgb) && near(area.x + inset, area.y + inset, rgb) &&
           near(right - inset, bottom - inset, rgb) && !near(area.x - inset, area.y + area.height / 2, rgb) &&
           !near(right + inset, area.y + area.height / 2, rgb);
  }
};

// The phone's screen: it decodes every video frame, and notes the sizes it is told and the pictures that
// come at another.
class PhoneScreen : public testing::WatchingPhone {
 public:
  explicit PhoneScreen(TestClient& client)
      : WatchingPhone(client, [this](const protocol::VideoFrame& frame) { show(frame); }) {}

  // Reads until a picture of width x height satisfies `check`.
  bool showsPicture(int width, int height, const std::function<bool(const Picture&)>& check) {
    return until(30s, [&] { return picture.width == width && picture.height == height && check(picture); });
  }

  // Every displayChanged, in order.
  std::vector<std::pair<int, int>> sizes() const {
    std::vector<std::pair<int, int>> told;
    for (const auto& changed : received<protocol::server::DisplayChanged>()) {
      told.emplace_back(static_cast<int>(changed.width), static_cast<int>(changed.height));
    }
    return told;
  }

  Picture picture;
  std::vector<std::pair<int, int>> unannounced;  // sizes of pictures that came unlike the size last told

 private:
  void show(const protocol::VideoFrame& frame) {
    auto bgra = decoder_.decode(frame);
    if (bgra.empty()) return;
    picture = {decoder_.width, decoder_.height, std::move(bgra)};
    // Once told a size, the phone must not be sent pictures of another.
    const auto told = sizes();
    if (!told.empty() && told.back() != std::pair{picture.width, picture.height}) {
      unannounced.emplace_back(picture.width, picture.height);
    }
  }

  testing::PhoneDecoder decoder_;
};

class WorkspaceEndToEndTest : public HostEndToEndTest {
 protected:
  void SetUp() override {
    HostEndToEndTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    x_ = std::make_unique<XState>(xvfb_->display());
    ASSERT_TRUE(x_->usable());
    ASSERT_EQ(x_->framebuffer(), (std::pair{kDesktopWidth, kDesktopHeight}));
    helper_ = testing::TestWindowProcess::open(xvfb_->display(), 200, 150, kHelperWidth, kHelperHeight, kHelperColour,
                                               "Workspace Helper");
    ASSERT_NE(helper_, nullptr);
  }

  void TearDown() override {
    helper_.reset();
    x_.reset();
    HostEndToEndTest::TearDown();
  }

  // Starts sharing as a person does, in a run whose phone is paired already.
  void pressStart() {
    const auto press =
        testing::runCommand({"/usr/bin/python3", VELORINE_PRESS_BUTTON_SCRIPT, "Start", "20"}, environment_, 30s);
    ASSERT_EQ(press.exitCode, 0) << "the Start button was not pressed: " << press.output;
  }

  std::unique_ptr<XState> x_;
  std::unique_ptr<testing::TestWindowProcess> helper_;
};

TEST_F(WorkspaceEndToEndTest, APhonesWorkspaceDisplayIsStreamedAndEndsWithTheDesktopAsItWas) {
  startHost();
  std::vector<std::string> controls;
  auto client = startSharingAndPair(controls);
  ASSERT_TRUE(client);
  PhoneScreen phone(*client);
  const auto helperWindow = x_->windowOfClass("VelorineTestWindow");
  ASSERT_TRUE(helperWindow);
  const XState::Area onDesktop{200, 150, kHelperWidth, kHelperHeight};
  ASSERT_TRUE(phone.showsPicture(kDesktopWidth, kDesktopHeight,
                                 [&](const Picture& p) { return p.shows(onDesktop, kHelperColour); }))
      << "the desktop was never streamed with the helper on it: " << phone.problem << "; last picture "
      << phone.picture.describe(onDesktop);

  // The workspace display: a monitor right of the desktop at the preset's size, shared at once, which the
  // phone lists as "Velorine".
  const auto started = phone.ask(quick::Workspace{WorkspacePreset::balanced, std::nullopt});
  ASSERT_TRUE(started) << "no reply to the workspace command";
  EXPECT_EQ(started->statusCode, std::nullopt) << started->message.value_or("");
  const xcb_atom_t workspaceID = x_->atom(std::string(platform::x11::kWorkspaceMonitorName));
  ASSERT_NE(workspaceID, XCB_ATOM_NONE);
  ASSERT_TRUE(started->displays);
  EXPECT_THAT(*started->displays, ::testing::Contains(protocol::RemoteDisplay{
                                      workspaceID, "Velorine", true}));
  EXPECT_EQ(std::count_if(started->displays->begin(), started->displays->end(),
                          [](const protocol::RemoteDisplay& d) { return d.selected; }),
            1);
  ASSERT_TRUE(started->workspace);
  EXPECT_TRUE(started->workspace->enabled);
  EXPECT_EQ(started->workspace->preset, WorkspacePreset::balanced);
  EXPECT_EQ(started->workspace->supportsDeviceFit, true);
  EXPECT_EQ(x_->workspaceMonitor(), (XState::Area{kDesktopWidth, 0, kWorkspaceWidth, kWorkspaceHeight}));
  EXPECT_EQ(x_->framebuffer(), (std::pair{kDesktopWidth + kWorkspaceWidth, kDesktopHeight}));

  // The phone is told the new size and decodes the workspace display; the helper moved onto it shows there.
  const XState::Area onWorkspace{300, 200, kHelperWidth, kHelperHeight};
  ASSERT_TRUE(helper_->move(kDesktopWidth + onWorkspace.x, onWorkspace.y));
  EXPECT_TRUE(phone.showsPicture(kWorkspaceWidth, kWorkspaceHeight,
                                 [&](const Picture& p) { return p.shows(onWorkspace, kHelperColour); }))
      << "the helper on the workspace display never reached the phone: " << phone.problem << "; last picture "
      << phone.picture.describe(onWorkspace);
  ASSERT_FALSE(phone.sizes().empty()) << "the phone was not told the display changed";
  EXPECT_EQ(phone.sizes().back(), (std::pair{kWorkspaceWidth, kWorkspaceHeight}));

  // Fitted to the phone instead: the same monitor takes the fitted size (800 x 400 points brought to 560 on
  // the short side, then the standard enlargement) and the phone decodes that.
  const auto phoneScreen = landscapePhone(800, 400);
  const auto fitted = phone.ask(quick::FitDevice{phoneScreen});
  ASSERT_TRUE(fitted) << "no reply to the fitted workspace";
  EXPECT_EQ(fitted->statusCode, std::nullopt) << fitted->message.value_or("");
  ASSERT_TRUE(fitted->workspace);
  EXPECT_EQ(fitted->workspace->deviceFit, phoneScreen);
  EXPECT_EQ(fitted->workspace->preset, std::nullopt);
  ASSERT_TRUE(fitted->displays);
  EXPECT_THAT(*fitted->displays, ::testing::Contains(protocol::RemoteDisplay{
                                     workspaceID, "Velorine", true}));
  EXPECT_EQ(x_->workspaceMonitor(), (XState::Area{kDesktopWidth, 0, kFittedWidth, kFittedHeight}));
  std::size_t ours = 0;
  for (const auto& monitor : x_->monitors()) ours += monitor.first == workspaceID;
  EXPECT_EQ(ours, 1u) << "the monitor was made again instead of resized";
  EXPECT_EQ(x_->framebuffer(), (std::pair{kDesktopWidth + kFittedWidth, kDesktopHeight}));
  EXPECT_TRUE(phone.showsPicture(kFittedWidth, kFittedHeight,
                                 [&](const Picture& p) { return p.shows(onWorkspace, kHelperColour); }))
      << "the fitted workspace display never reached the phone: " << phone.problem << "; last picture "
      << phone.picture.describe(onWorkspace);
  EXPECT_EQ(phone.sizes().back(), (std::pair{kFittedWidth, kFittedHeight}));

  // Turning it off: the helper comes back to the same place on the desktop, the framebuffer shrinks, and
  // the desktop is streamed again.
  const auto ended = phone.ask(quick::Workspace{});
  ASSERT_TRUE(ended) << "no reply to turning the workspace off";
  EXPECT_EQ(ended->statusCode, std::nullopt) << ended->message.value_or("");
  ASSERT_TRUE(ended->displays);
  for (const auto& display : *ended->displays)
    EXPECT_NE(display.id, workspaceID) << "the workspace display is still listed";
  EXPECT_EQ(std::count_if(ended->displays->begin(), ended->displays->end(),
                          [](const protocol::RemoteDisplay& d) { return d.selected; }),
            1);
  ASSERT_TRUE(ended->workspace);
  EXPECT_EQ(ended->workspace->preset, std::nullopt);
  EXPECT_EQ(ended->workspace->deviceFit, std::nullopt);
  // The display leaves the desktop once the windows sent home from it are there, just after the reply.
  EXPECT_TRUE(waitFor(10s, [&] {
    return !x_->workspaceMonitor() && x_->framebuffer() == std::pair{kDesktopWidth, kDesktopHeight};
  })) << "the workspace display is still on the desktop";
  EXPECT_EQ(x_->geometry(*helperWindow), onWorkspace) << "the helper did not come back onto the desktop";
  EXPECT_TRUE(phone.showsPicture(kDesktopWidth, kDesktopHeight,
                                 [&](const Picture& p) { return p.shows(onWorkspace, kHelperColour); }))
      << "the desktop with the helper back on it never reached the phone: " << phone.problem << "; last picture "
      << phone.picture.describe(onWorkspace);
  EXPECT_EQ(phone.sizes().back(), (std::pair{kDesktopWidth, kDesktopHeight}));
  EXPECT_EQ(phone.sizes().size(), 3u) << "one displayChanged a switch";
  EXPECT_THAT(phone.unannounced, ::testing::IsEmpty()) << "pictures of a size the phone was not told";
}

TEST_F(WorkspaceEndToEndTest, AWorkspaceDisplayGoesWithThePhoneThatMadeItAndWithTheProgramRunningOrNot) {
  startHost();
  std::vector<std::string> controls;
  auto client = startSharingAndPair(controls);
  ASSERT_TRUE(client);
  const auto helperWindow = x_->windowOfClass("VelorineTestWindow");
  ASSERT_TRUE(helperWindow);
  const auto started = PhoneScreen(*client).ask(quick::Workspace{WorkspacePreset::balanced, std::nullopt});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->statusCode, std::nullopt) << started->message.value_or("");
  ASSERT_TRUE(x_->workspaceMonitor());
  ASSERT_TRUE(helper_->move(kDesktopWidth + 500, 100));

  // The phone goes: so does its workspace display, with the helper brought back first.
  client.reset();
  EXPECT_TRUE(waitFor(10s, [&] { return !x_->workspaceMonitor(); })) << "the workspace display outlived its phone";
  // The framebuffer shrinks just after the monitor goes, in a request of its own.
  EXPECT_TRUE(waitFor(5s, [&] { return x_->framebuffer() == std::pair{kDesktopWidth, kDesktopHeight}; }))
      << "the framebuffer is still " << x_->framebuffer().first << " x " << x_->framebuffer().second;
  EXPECT_EQ(x_->geometry(*helperWindow), (XState::Area{500, 100, kHelperWidth, kHelperHeight}));

  // The phone comes back and makes another; the program is ended as the session ends it, and the desktop is
  // left as it was.
  client = reconnect(controls);
  ASSERT_TRUE(client);
  const auto again = PhoneScreen(*client).ask(quick::Workspace{WorkspacePreset::moreSpace, std::nullopt});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->statusCode, std::nullopt) << again->message.value_or("");
  EXPECT_EQ(x_->workspaceMonitor(), (XState::Area{kDesktopWidth, 0, 1440, 900}));
  ASSERT_TRUE(helper_->move(kDesktopWidth + 600, 300));
  ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
  const auto status = host_->wait(20s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(x_->workspaceMonitor(), std::nullopt) << "the program left its workspace display behind";
  EXPECT_EQ(x_->framebuffer(), (std::pair{kDesktopWidth, kDesktopHeight}));
  EXPECT_EQ(x_->geometry(*helperWindow), (XState::Area{600, 300, kHelperWidth, kHelperHeight}));

  // A run that dies leaves its monitor behind; the next one takes it away as it starts.
  startHost();
  ASSERT_NO_FATAL_FAILURE(pressStart());
  client = reconnect(controls);
  ASSERT_TRUE(client);
  const auto third = PhoneScreen(*client).ask(quick::Workspace{WorkspacePreset::largerText, std::nullopt});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->statusCode, std::nullopt) << third->message.value_or("");
  ASSERT_TRUE(helper_->move(kDesktopWidth + 100, 50));
  ASSERT_EQ(kill(host_->pid(), SIGKILL), 0);
  ASSERT_TRUE(host_->wait(10s));
  client.reset();
  EXPECT_EQ(x_->workspaceMonitor(), (XState::Area{kDesktopWidth, 0, 960, 600}));
  startHost();
  EXPECT_TRUE(waitFor(20s, [&] { return !x_->workspaceMonitor(); })) << "the next run left the monitor";
  EXPECT_TRUE(waitFor(5s, [&] { return x_->framebuffer() == std::pair{kDesktopWidth, kDesktopHeight}; }));
  EXPECT_EQ(x_->geometry(*helperWindow), (XState::Area{100, 50, kHelperWidth, kHelperHeight}));
}

// The host model on the X adapters the program gives it, driven on the test's thread. A phone never has two
// starts in flight (the server takes one command at a time from a connection, and only the client's), so the
// hand-over of a second start that comes while the first waits for its display is a matter of the order of
// the model's tasks, which only this side can arrange.
class WorkspaceModelOnXTest : public app::testing::HostModelFixture {
 protected:
  void SetUp() override {
    HostModelFixture::SetUp();
    VELORINE_START_XVFB_OR_SKIP(xvfb_);
    x_ = std::make_unique<XState>(xvfb_->display());
    ASSERT_TRUE(x_->usable());
    auto connection = platform::x11::XcbConnection::open(xvfb_->display());
    ASSERT_TRUE(connection) << connection.error().description;
    onMain([&] {
      auto s = services();
      s.displays = std::make_shared<platform::x11::X11DisplayInventory>(main, xvfb_->display());
      s.virtualDisplays = std::make_shared<platform::x11::X11VirtualDisplays>(
          std::shared_ptr<platform::x11::XcbConnection>(std::move(connection).value()));
      model = app::HostModel::create(std::move(s));
    });
    run();
    ASSERT_EQ(model->displays().size(), 1u);
    onMain([&] { model->startSharing(); });
    run();
    ASSERT_TRUE(model->sharing());
  }

  // Hands the command to the model as the server does, from a phone that may act; `reply` is set once.
  void ask(protocol::QuickCommand command, std::optional<protocol::QuickReply>& reply) {
    main->post([this, command = std::move(command), &reply] {
      model->handleWorkspaceCommand(
          command, [] { return true; }, [&reply](protocol::QuickReply answer) { reply = std::move(answer); });
    });
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<XState> x_;
};

TEST_F(WorkspaceModelOnXTest, ASecondStartWhileTheFirstWaitsTakesTheOneDisplayOver) {
  const auto desktop = model->displays().front().id;
  std::optional<protocol::QuickReply> first;
  std::optional<protocol::QuickReply> second;
  // The second start comes before the first start's display list is read.
  ask(quick::Workspace{WorkspacePreset::balanced, std::nullopt}, first);
  ask(quick::Workspace{WorkspacePreset::largeText, std::nullopt}, second);
  run();

  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->statusCode, std::nullopt) << first->message.value_or("");
  EXPECT_EQ(second->statusCode, std::nullopt) << second->message.value_or("");
  ASSERT_TRUE(second->workspace);
  EXPECT_EQ(second->workspace->preset, WorkspacePreset::largeText);
  // One monitor, at the second start's size; it is what is shared.
  const xcb_atom_t workspaceID = x_->atom(std::string(platform::x11::kWorkspaceMonitorName));
  std::size_t ours = 0;
  for (const auto& monitor : x_->monitors()) ours += monitor.first == workspaceID;
  EXPECT_EQ(ours, 1u);
  EXPECT_EQ(x_->workspaceMonitor(), (XState::Area{kDesktopWidth, 0, 1120, 700}));
  EXPECT_EQ(x_->framebuffer(), (std::pair{kDesktopWidth + 1120, kDesktopHeight}));
  EXPECT_EQ(model->selectedDisplayID(), workspaceID);
  const auto target = onMain([&] { return model->server().target(); });
  ASSERT_TRUE(target);
  EXPECT_EQ(target->bounds, (control::Rect{kDesktopWidth, 0, 1120, 700}));

  // Turning it off leaves nothing behind.
  std::optional<protocol::QuickReply> off;
  ask(quick::Workspace{}, off);
  run();
  ASSERT_TRUE(off);
  EXPECT_EQ(off->statusCode, std::nullopt);
  windowsHome();
  EXPECT_EQ(x_->workspaceMonitor(), std::nullopt);
  EXPECT_EQ(x_->monitors().size(), 1u);
  EXPECT_EQ(x_->framebuffer(), (std::pair{kDesktopWidth, kDesktopHeight}));
  EXPECT_EQ(model->selectedDisplayID(), desktop);
  EXPECT_EQ(model->displays().size(), 1u);
}

// A wide workspace display of ours takes most of the room the framebuffer has to grow (1942 of 2176
// pixels), which does not make this desktop unable to show one: every reply says the workspace is enabled
// and fitting supported, the phone turned upright is not refused, and the settings window keeps its rows.
TEST_F(WorkspaceModelOnXTest, AWideWorkspaceDisplayLeavesTheWorkspaceSupportedThroughout) {
  auto phone = landscapePhone(852, 393);
  phone.scale = protocol::DeviceWorkspaceScale::moreSpace;
  const auto supported = [](const std::optional<protocol::QuickReply>& reply) {
    return reply && reply->workspace && reply->workspace->enabled && reply->workspace->supportsDeviceFit == true;
  };
  // The unasked status after a restore is built as the moved-window count is published, while the ended
  // display is still on the desktop: what it says then.
  const auto toldAfterRestores = std::make_shared<std::vector<bool>>();
  onMain([&] {
    model->addObserver([this, toldAfterRestores, supported](app::HostModel::Field field) {
      if (field == app::HostModel::Field::movedWindowCount) {
        toldAfterRestores->push_back(supported(model->makeCommandReply()) && model->workspaceSupported());
      }
    });
  });

  // Fits the workspace display to the phone as it is held now: shared, at `area`, and still supported.
  const auto fit = [&](const XState::Area& area) {
    std::optional<protocol::QuickReply> reply;
    ask(quick::FitDevice{phone}, reply);
    run();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusCode, std::nullopt) << reply->message.value_or("");
    EXPECT_EQ(x_->workspaceMonitor(), area);
    EXPECT_TRUE(supported(reply));
    EXPECT_TRUE(model->workspaceSupported());
  };
  fit({kDesktopWidth, 0, 1942, 896});
  std::swap(phone.width, phone.height);
  std::swap(phone.pixelWidth, phone.pixelHeight);
  phone.landscape = false;
  fit({kDesktopWidth, 0, 896, 1942});

  std::optional<protocol::QuickReply> off;
  ask(quick::Workspace{}, off);
  run();
  EXPECT_TRUE(supported(off));
  EXPECT_TRUE(model->workspaceSupported()) << "while the ended display waits for its windows";
  windowsHome();
  EXPECT_EQ(x_->workspaceMonitor(), std::nullopt);
  EXPECT_FALSE(toldAfterRestores->empty());
  EXPECT_THAT(*toldAfterRestores, ::testing::Each(true));
  EXPECT_TRUE(model->workspaceSupported());
}

// "selectDisplay" asks RandR whether the display is still there: a monitor removed after the list was read
// is refused, though the list still names it.
TEST_F(WorkspaceModelOnXTest, AMonitorRemovedSinceTheListWasReadIsNotSelected) {
  const auto xrandr = [&](const std::string& arguments) {
    return std::system(("xrandr -d " + xvfb_->display() + " " + arguments + " >/dev/null 2>&1").c_str()) == 0;
  };
  const auto select = [&](std::uint32_t id) {
    std::optional<protocol::QuickReply> reply;
    main->post([&] {
      model->handleDisplayCommand(quick::SelectDisplay{id}, [&](protocol::QuickReply answer) { reply = answer; });
    });
    run();
    return reply;
  };
  const auto desktop = model->displays().front().id;
  ASSERT_TRUE(xrandr("--setmonitor side 640/169x480/127+0+0 none"));
  onMain([&] { model->refreshDisplays(); });
  run();
  ASSERT_EQ(model->displays().size(), 2u);
  const auto side = x_->atom("side");
  const auto chosen = select(side);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->statusCode, std::nullopt);
  EXPECT_EQ(model->selectedDisplayID(), side);
  ASSERT_TRUE(select(desktop));

  ASSERT_TRUE(xrandr("--delmonitor side"));
  EXPECT_EQ(model->displays().size(), 2u) << "not read again";
  const auto refused = select(side);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->statusCode, "display.disconnected");
  EXPECT_EQ(model->selectedDisplayID(), desktop);
}

TEST_F(WorkspaceModelOnXTest, ASizeTheFramebufferCannotHoldEndsTheWorkspaceAndLeavesNothing) {
  // 2500 x 560 points: within the workspace's limits, but the framebuffer grows to 4096 at most.
  const auto wide = landscapePhone(2500, 560);
  const auto desktop = model->displays().front().id;
  const auto refused = [](const std::optional<protocol::QuickReply>& reply) {
    return reply &&
           reply->statusCode == protocol::quickStatusCodeText(protocol::QuickStatusCode::workspaceCreationFailed);
  };

  std::optional<protocol::QuickReply> tooWide;
  ask(quick::FitDevice{wide}, tooWide);
  run();
  EXPECT_TRUE(refused(tooWide)) << (tooWide ? tooWide->statusCode.value_or("no code") : "no reply");
  EXPECT_EQ(x_->workspaceMonitor(), std::nullopt);
  EXPECT_EQ(x_->framebuffer(), (std::pair{kDesktopWidth, kDesktopHeight}));

  // Asked of a workspace display already shown, it ends that one: the desktop is shared again.
  std::optional<protocol::QuickReply> shown;
  ask(quick::Workspace{WorkspacePreset::balanced, std::nullopt}, shown);
  run();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->statusCode, std::nullopt);
  ASSERT_TRUE(x_->workspaceMonitor());
  std::optional<protocol::QuickReply> resized;
  ask(quick::FitDevice{wide}, resized);
  run();
  EXPECT_TRUE(refused(resized)) << (resized ? resized->statusCode.value_or("no code") : "no reply");
  windowsHome();
  EXPECT_EQ(x_->workspaceMonitor(), std::nullopt);
  EXPECT_EQ(x_->framebuffer(), (std::pair{kDesktopWidth, kDesktopHeight}));
  EXPECT_EQ(model->selectedDisplayID(), desktop);
  const auto target = onMain([&] { return model->server().target(); });
  ASSERT_TRUE(target);
  EXPECT_EQ(target->bounds, (control::Rect{0, 0, kDesktopWidth, kDesktopHeight}));
}

TEST_F(WorkspaceModelOnXTest, AWorkspaceTallerThanTheDesktopGrowsTheFramebufferDownAndBack) {
  std::optional<protocol::QuickReply> portrait;
  // 5:8: 800 x 1280 points, taller than the desktop.
  ask(quick::Workspace{WorkspacePreset::balanced, 0.625}, portrait);
  run();
  ASSERT_TRUE(portrait);
  EXPECT_EQ(portrait->statusCode, std::nullopt) << portrait->message.value_or("");
  EXPECT_EQ(x_->workspaceMonitor(), (XState::Area{kDesktopWidth, 0, 800, 1280}));
  EXPECT_EQ(x_->framebuffer(), (std::pair{kDesktopWidth + 800, 1280}));
  const auto target = onMain([&] { return model->server().target(); });
  ASSERT_TRUE(target);
  EXPECT_EQ(target->bounds, (control::Rect{kDesktopWidth, 0, 800, 1280}));

  std::optional<protocol::QuickReply> off;
  ask(quick::Workspace{}, off);
  run();
  ASSERT_TRUE(off);
  windowsHome();
  EXPECT_EQ(x_->workspaceMonitor(), std::nullopt);
  EXPECT_EQ(x_->framebuffer(), (std::pair{kDesktopWidth, kDesktopHeight}));
}

}  // namespace
}  // namespace velorine
