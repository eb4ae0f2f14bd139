// Other applications' windows under Xvfb, with openbox as the window manager and, for one test, none: the
// windows come from helper processes (velorine_test_window), as the arranger meets them.

#include "platform/x11/x11_window_system.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/openbox.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/x11_test_window.h"
#include "x11_fixture.h"

namespace velorine::platform::x11 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestWindowProcess;
using workspace::WindowKind;

// Starts what a test needs, and ends the test when that failed or was skipped (no Xvfb or openbox here).
#define START_OR_RETURN(start)        \
  do {                                \
    ASSERT_NO_FATAL_FAILURE(start);   \
    if (IsSkipped()) return;          \
  } while (false)

// GLib reads the XDG directories once, at its first use: one entry for the helper's window class, set before
// any test runs.
struct Entries {
  // Both environment variables below point into this directory, and entries holds it until the
  // process exits, so the paths stay valid for whichever test makes GLib read them.
  velorine::testing::TempDir root;
  Entries() {
    setenv("XDG_DATA_HOME", root.path().c_str(), 1);
    // This path is never created. With the search path pointing nowhere, applications installed on
    // the machine running the tests cannot answer for the helper's class.
    setenv("XDG_DATA_DIRS", (root.path() / "none").c_str(), 1);
    // An ofstream creates a file but no directories, so the folder has to exist first.
    fs::create_directories(root.path() / "applications");
    // StartupWMClass is what ties the helper's windows to this entry, and the file name is the
    // bundleID that NamesApplicationsByTheirEntryElseTheirClass expects. The stream is a
    // temporary, so the file is flushed and closed when the statement ends.
    std::ofstream(root.path() / "applications/velorine-test-window.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Window\nExec=true\nStartupWMClass=VelorineTestWindow\n";
  }
};
// A namespace-scope object is constructed before main runs the tests, so the environment is
// changed before they can start threads or use GLib.
const Entries entries;

// Tests act on a helper window through `windows`, the object under test, and through the fixture's
// own connection `x` when they need to play another client. Most start with
// startWithWindowManager(); a test that wants no window manager calls startServer() and
// openSystem() itself.
class X11WindowSystemTest : public X11Fixture {
 protected:
  // The order matters: the server first, then openbox on its display, then the connection under
  // test. A skip or fatal failure in a called function returns only from that function, so it is
  // checked again here and by START_OR_RETURN in the test.
  void startWithWindowManager(const testing::Xvfb::Options& options = smallScreen()) {
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    if (IsSkipped()) return;
    VELORINE_START_OPENBOX_OR_SKIP(openbox, xvfb->display());
    openSystem();
  }
  // Polls `done` for up to 5 s: the window manager answers requests in its own time (and openbox may need
  // waking to handle one it has read).
  bool waitFor(const std::function<bool()>& done) {
    // Without a window manager `openbox` is null and there is nothing to wake, so plain polling is
    // used.
    return testing::waitFor(5s, done, openbox ? testing::wakingOpenbox(xvfb->display()) : testing::Polling{});
  }

  // Returns void because gtest's ASSERT macros return without a value. On failure `windows` stays
  // null, so callers must check for the failure before they use it.
  void openSystem() {
    auto opened = X11WindowSystem::open(xvfb->display());
    ASSERT_TRUE(opened) << opened.error().description;
    windows = std::move(opened).value();
  }

  // A helper window, once the window manager lists it (and has framed it).
  std::unique_ptr<TestWindowProcess> helper(const TestWindowProcess::Options& options = {}, int width = 200,
                                            int height = 150) {
    // The width and height are those of the client area. Under openbox the outer frame comes out
    // larger; with no window manager the frame is exactly 30, 30, width, height.
    auto window = TestWindowProcess::open(xvfb->display(), 30, 30, width, height, 0x3366CC, options);
    // A fatal ASSERT cannot be used in a function that returns a value, so failure is recorded and
    // null returned. Tests assert on the pointer before using it.
    if (!window) {
      ADD_FAILURE() << "the helper window did not come up";
      return nullptr;
    }
    // Tests query right after this returns, so the wait covers what they rely on: the window is in
    // its process's list, the application is known, and the frame can be read. The check of
    // `listed` comes first because the list may be absent.
    const bool managed = waitFor([&] {
      const auto listed = windows->applicationWindows(window->pid());
      // Both lists: openbox sets the stacking list and the client list one after the other.
      return listed && std::find(listed->begin(), listed->end(), window->window()) != listed->end() &&
             windows->application(window->pid()).has_value() && windows->frame(window->window()).has_value();
    });
    // Not fatal: the window is returned even if it was never listed, so a test's null check does
    // not catch this case and its later expectations may fail as well.
    EXPECT_TRUE(managed) << "the window manager did not list the helper";
    return window;
  }

  // Gives the ids back-most first, in the order of desktopWindows(). A failed query also gives an
  // empty vector, so an empty result alone does not prove that the desktop has no windows.
  std::vector<workspace::WindowID> listedIds() {
    std::vector<workspace::WindowID> ids;
    if (const auto list = windows->desktopWindows()) {
      for (const auto& window : *list) ids.push_back(window.id);
    }
    return ids;
  }

  xcb_atom_t atom(const std::string& name) {
    // The 0 is only_if_exists: an atom the server does not know yet is created, so XCB_ATOM_NONE
    // comes back only when the request fails. The reply is malloc'ed by xcb and belongs to the
    // caller.
    auto* reply = xcb_intern_atom_reply(x->get(), xcb_intern_atom(x->get(), 0, static_cast<std::uint16_t>(name.size()),
                                                                  name.c_str()), nullptr);
    const xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return value;
  }

  // A client message to the window manager about `window`, as a pager sends it.
  void tellWindowManager(xcb_window_t window, const std::string& type, std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(type);
    std::copy(data.begin(), data.end(), event.data.data32);
    // The event goes to the root window, with the masks a window manager selects there, while
    // event.window only names the window it is about. Sent to the window itself, it would not
    // reach the manager. xcb_send_event merely queues the request, hence the sync() after it.
    xcb_send_event(x->get(), 0, x->root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    sync();
  }

  // The client window's own size, as its client sees it.
  std::pair<int, int> clientSize(xcb_window_t window) {
    auto* geometry = xcb_get_geometry_reply(x->get(), xcb_get_geometry(x->get(), window), nullptr);
    // The window may be gone. A size of {0, 0} then stands for no answer, and the caller's
    // comparison fails instead of reading a null reply.
    if (geometry == nullptr) return {0, 0};
    const std::pair<int, int> size{geometry->width, geometry->height};
    std::free(geometry);
    return size;
  }

  // Members are destroyed in reverse order: `windows` closes its connection before openbox goes,
  // and the base fixture is torn down after both.
  std::unique_ptr<testing::Openbox> openbox;
  std::unique_ptr<X11WindowSystem> windows;
};

TEST_F(X11WindowSystemTest, OpensOnlyOnAnXServer) {
  const auto opened = X11WindowSystem::open(":99999");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().description.empty());
}

TEST_F(X11WindowSystemTest, ListsTheDesktopsWindowsInStackingOrderWithTheirProcessAndTitle) {
  START_OR_RETURN(startWithWindowManager());
  EXPECT_TRUE(windows->trusted());
  auto first = helper({.title = "Första fönstret"});
  auto second = helper({.title = "Second"});
  ASSERT_TRUE(first && second);
  // The newest window is on top: front-most last.
  ASSERT_TRUE(waitFor([&] {
    const auto ids = listedIds();
    return ids.size() == 2 && ids[0] == first->window() && ids[1] == second->window();
  })) << "listed: " << listedIds().size();
  const auto list = windows->desktopWindows();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).pid, first->pid());
  EXPECT_EQ(list->at(0).title, "Första fönstret");
  EXPECT_EQ(list->at(1).pid, second->pid());
  // The frame in the list must agree with the one a separate query gives for the same window.
  EXPECT_EQ(list->at(0).frame, windows->frame(first->window()));

  // Raising the first brings it to the front and makes it active.
  ASSERT_TRUE(windows->raise(first->window()));
  // Raising is a request to the window manager, and the stacking order and the focus may change at
  // different moments, so both are polled together.
  EXPECT_TRUE(waitFor([&] {
    const auto ids = listedIds();
    return ids.size() == 2 && ids[1] == first->window() && windows->focusedWindow(first->pid()) == first->window();
  }));
  // Focus is asked per process: an application that does not hold it answers nullopt, not its last
  // focused window.
  EXPECT_EQ(windows->focusedWindow(second->pid()), std::nullopt);
  const auto front = windows->frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->pid, first->pid());
  EXPECT_TRUE(front->active);
}

TEST_F(X11WindowSystemTest, LeavesOutMinimizedWindowsWindowsOfOtherDesktopsAndDocks) {
  START_OR_RETURN(startWithWindowManager());
  // Desktops count from 0, so there must be two before a window can be sent to desktop 1 below.
  tellWindowManager(x->root(), "_NET_NUMBER_OF_DESKTOPS", {2, 0, 0, 0, 0});
  auto shown = helper({.title = "shown"});
  auto minimized = helper({.title = "minimized"});
  auto elsewhere = helper({.title = "elsewhere"});
  // The strut follows the order of EWMH's _NET_WM_STRUT_PARTIAL: left, right, top, bottom, then a
  // start and end pair for each edge in the same order. Here 20 pixels are reserved at the bottom,
  // from x 0 to 639.
  auto dock = helper({.type = "DOCK", .strut = {0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 639}}, 640, 20);
  ASSERT_TRUE(shown && minimized && elsewhere && dock);
  // ICCCM's request to iconify; the move to desktop 1 as a pager asks it.
  tellWindowManager(minimized->window(), "WM_CHANGE_STATE", {3, 0, 0, 0, 0});
  // The first value is the desktop, the second EWMH's source indication, where 2 means a pager or
  // similar tool and not an ordinary application.
  tellWindowManager(elsewhere->window(), "_NET_WM_DESKTOP", {1, 2, 0, 0, 0});

  // Comparing the whole list checks all the exclusions at once: the minimized window, the one on
  // desktop 1 and the dock must each be absent.
  EXPECT_TRUE(waitFor([&] { return listedIds() == std::vector<workspace::WindowID>{shown->window()}; }))
      << listedIds().size() << " windows listed";
  const auto attributes = windows->attributes(minimized->window());
  ASSERT_TRUE(attributes);
  EXPECT_TRUE(attributes->minimized);
  EXPECT_EQ(attributes->title, "minimized");
  // Its application is hidden, but still there with its window.
  const auto app = windows->application(minimized->pid());
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->hidden);
  EXPECT_EQ(windows->applicationWindows(minimized->pid()), std::vector<workspace::WindowID>{minimized->window()});
  // The minimized window stays in applicationWindows() but cannot be the main window, so an
  // application with no other window has none.
  EXPECT_EQ(windows->mainWindow(minimized->pid()), std::nullopt);
  EXPECT_EQ(windows->mainWindow(shown->pid()), shown->window());
  // The window on the other desktop is not minimized, only elsewhere.
  EXPECT_FALSE(windows->attributes(elsewhere->window())->minimized);
}

TEST_F(X11WindowSystemTest, TellsWindowKindsApart) {
  START_OR_RETURN(startWithWindowManager());
  // The owner must outlive the loop, since two of the cases are transient for its window.
  auto owner = helper();
  ASSERT_TRUE(owner);
  struct Case {
    const char* name;
    TestWindowProcess::Options options;
    WindowKind kind;
  };
  // A declared type wins over the transient hint: a utility with an owner is still `other`. Only
  // without a type does having an owner make a window a dialog.
  const Case cases[] = {
      {"no type", {}, WindowKind::standard},
      {"normal", {.type = "NORMAL"}, WindowKind::standard},
      {"dialog", {.type = "DIALOG"}, WindowKind::dialog},
      {"transient without a type", {.transientFor = owner->window()}, WindowKind::dialog},
      {"transient utility", {.type = "UTILITY", .transientFor = owner->window()}, WindowKind::other},
      {"splash", {.type = "SPLASH"}, WindowKind::other},
      {"dock", {.type = "DOCK"}, WindowKind::other},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The helper is closed at the end of each round, so each case is tested with only the owner
    // beside it.
    auto window = helper(test.options);
    ASSERT_TRUE(window);
    const auto attributes = windows->attributes(window->window());
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->kind, test.kind);
  }
}

TEST_F(X11WindowSystemTest, NamesApplicationsByTheirEntryElseTheirClass) {
  START_OR_RETURN(startWithWindowManager());
  auto app = helper();
  auto dock = helper({.type = "DOCK"});
  ASSERT_TRUE(app && dock);
  auto found = windows->application(app->pid());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bundleID, "velorine-test-window.desktop");
  EXPECT_EQ(found->name, "Test Window");
  EXPECT_TRUE(found->regular);
  EXPECT_TRUE(found->launched);
  EXPECT_FALSE(found->hidden);
  // Only a dock: not an application with windows of its own.
  const auto docked = windows->application(dock->pid());
  ASSERT_TRUE(docked);
  EXPECT_FALSE(docked->regular);

  // A class no entry names is the name itself.
  static constexpr char kClass[] = "stranger\0Stranger";
  // WM_CLASS is two null-terminated strings, instance then class. sizeof counts both terminators,
  // 8 + 1 + 8 + 1 = 18 bytes, and the second string is the one expected as the name.
  xcb_change_property(x->get(), XCB_PROP_MODE_REPLACE, app->window(), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof kClass, kClass);
  sync();
  found = windows->application(app->pid());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bundleID, std::nullopt);
  EXPECT_EQ(found->name, "Stranger");

  const auto all = windows->applications();
  // Each helper is a process of its own, and the dock counts here too although it is not regular.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(windows->application(99999999), std::nullopt);
}

TEST_F(X11WindowSystemTest, TheProcessIsTheOneTheServerNamesNotTheOneTheWindowClaims) {
  START_OR_RETURN(startWithWindowManager());
  auto window = helper();
  ASSERT_TRUE(window);
  const std::uint32_t lie = 1;
  xcb_change_property(x->get(), XCB_PROP_MODE_REPLACE, window->window(), atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                      &lie);
  sync();
  const auto list = windows->desktopWindows();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().pid, window->pid());
  // A process without windows gives an empty list, not nullopt. It also shows that the false claim
  // did not move the window to process 1.
  EXPECT_EQ(windows->applicationWindows(1), std::vector<workspace::WindowID>{});
}

TEST_F(X11WindowSystemTest, FramesIncludeTheDecorationsAndMovesAndResizesPlaceTheOuterFrame) {
  START_OR_RETURN(startWithWindowManager());
  auto window = helper({.title = "framed"}, 200, 150);
  ASSERT_TRUE(window);
  const auto id = window->window();
  const auto before = windows->frame(id);
  ASSERT_TRUE(before);
  // openbox's decorations: a title bar at least.
  EXPECT_GT(before->height, 150);
  // Side borders may be zero wide, so the width is only required not to shrink, unlike the height.
  EXPECT_GE(before->width, 200);
  EXPECT_EQ(windows->canMove(id), true);
  EXPECT_EQ(windows->canResize(id), true);

  ASSERT_TRUE(windows->setPosition(id, {100, 80}));
  EXPECT_TRUE(waitFor([&] {
    const auto frame = windows->frame(id);
    return frame && frame->x == 100 && frame->y == 80;
  })) << windows->frame(id)->x << "," << windows->frame(id)->y;
  ASSERT_TRUE(windows->setSize(id, {320, 240}));
  EXPECT_TRUE(waitFor([&] { return windows->frame(id) == control::Rect{100, 80, 320, 240}; }))
      << windows->frame(id)->width << "x" << windows->frame(id)->height;
  // The client got the outer size less the decorations.
  const auto [width, height] = clientSize(id);
  // If the decorations took 2 by 20 pixels, say, `before` would be 202 by 170 and the client would
  // now be 318 by 220: 320 - 318 = 202 - 200 and 240 - 220 = 170 - 150.
  EXPECT_EQ(320 - width, before->width - 200);
  EXPECT_EQ(240 - height, before->height - 150);
  EXPECT_EQ(windows->state(id), (workspace::WindowState{control::Rect{100, 80, 320, 240}}));
}

TEST_F(X11WindowSystemTest, MovesAWindowOntoAMonitorAddedBesideTheDesktopAndBack) {
  START_OR_RETURN(startWithWindowManager());
  ASSERT_NO_FATAL_FAILURE(addSideMonitor());
  auto window = helper();
  ASSERT_TRUE(window);
  const auto id = window->window();
  const auto home = windows->frame(id);
  ASSERT_TRUE(home);
  // The side monitor starts at x = 640, so the first point lies wholly on it, the second leaves
  // the window across both monitors, and the last brings it home.
  for (const control::Point to : {control::Point{700, 40}, control::Point{600, 100}, control::Point{home->x, home->y}}) {
    ASSERT_TRUE(windows->setPosition(id, to));
    EXPECT_TRUE(waitFor([&] {
      const auto frame = windows->frame(id);
      return frame && frame->x == to.x && frame->y == to.y && frame->width == home->width;
    })) << "to " << to.x << "," << to.y << ": at " << windows->frame(id)->x << "," << windows->frame(id)->y;
  }
}

TEST_F(X11WindowSystemTest, AFixedSizeWindowCannotBeResized) {
  START_OR_RETURN(startWithWindowManager());
  auto window = helper({.fixedSize = true});
  ASSERT_TRUE(window);
  EXPECT_EQ(windows->canMove(window->window()), true);
  // The answer is an optional: false means the window exists but has a fixed size, while nullopt
  // is what a window that is gone gives.
  EXPECT_EQ(windows->canResize(window->window()), false);
}

TEST_F(X11WindowSystemTest, FullScreenInAndOut) {
  START_OR_RETURN(startWithWindowManager());
  auto window = helper();
  auto started = helper({.fullScreen = true});
  ASSERT_TRUE(window && started);
  const auto id = window->window();
  EXPECT_TRUE(waitFor([&] { return windows->fullScreen(started->window()) == true; }));
  EXPECT_TRUE(windows->attributes(started->window())->fullScreen);
  // A full-screen window exists but has no frame to arrange, so its state is WindowUnavailable,
  // distinct from WindowGone.
  EXPECT_EQ(windows->state(started->window()), workspace::WindowState{workspace::WindowUnavailable{}});

  EXPECT_EQ(windows->fullScreen(id), false);
  ASSERT_TRUE(windows->setFullScreen(id, true));
  EXPECT_TRUE(waitFor([&] { return windows->fullScreen(id) == true; }));
  // The full-screen state and the new geometry can arrive separately, so each gets its own wait.
  EXPECT_TRUE(waitFor([&] { return windows->frame(id) == control::Rect{0, 0, 640, 480}; }));
  EXPECT_EQ(windows->state(id), workspace::WindowState{workspace::WindowUnavailable{}});
  ASSERT_TRUE(windows->setFullScreen(id, false));
  EXPECT_TRUE(waitFor([&] { return windows->fullScreen(id) == false; }));
  EXPECT_TRUE(waitFor([&] { return std::holds_alternative<control::Rect>(windows->state(id)); }));
}

TEST_F(X11WindowSystemTest, AWindowThatIsGoneAnswersGoneAndTheConnectionGoesOn) {
  START_OR_RETURN(startWithWindowManager());
  auto doomed = helper();
  auto survivor = helper();
  ASSERT_TRUE(doomed && survivor);
  // Both are copied now because `doomed` is null after the reset, and the checks below still need
  // them.
  const auto id = doomed->window();
  const auto pid = doomed->pid();
  doomed.reset();  // the process ends, and the server destroys its windows once it has seen it go

  EXPECT_TRUE(waitFor([&] { return windows->state(id) == workspace::WindowState{workspace::WindowGone{}}; }));
  EXPECT_EQ(windows->frame(id), std::nullopt);
  EXPECT_EQ(windows->attributes(id), std::nullopt);
  EXPECT_EQ(windows->fullScreen(id), std::nullopt);
  EXPECT_EQ(windows->canMove(id), std::nullopt);
  EXPECT_EQ(windows->canResize(id), std::nullopt);
  // Requests report a gone window with false, where the queries above report it with nullopt.
  EXPECT_FALSE(windows->setPosition(id, {10, 10}));
  EXPECT_FALSE(windows->setSize(id, {100, 100}));
  EXPECT_FALSE(windows->setFullScreen(id, true));
  EXPECT_FALSE(windows->raise(id));
  EXPECT_TRUE(waitFor([&] { return !windows->application(pid); }));
  EXPECT_EQ(windows->mainWindow(pid), std::nullopt);

  // The errors of the gone window are not the next requests' errors.
  EXPECT_TRUE(std::holds_alternative<control::Rect>(windows->state(survivor->window())));
  EXPECT_TRUE(windows->setPosition(survivor->window(), {50, 50}));
  EXPECT_TRUE(waitFor([&] {
    const auto frame = windows->frame(survivor->window());
    return frame && frame->x == 50 && frame->y == 50;
  }));
}

TEST_F(X11WindowSystemTest, DisplayAreasAreTheMonitorsLessTheStrutsThatReachThem) {
  START_OR_RETURN(startWithWindowManager());
  ASSERT_NO_FATAL_FAILURE(addSideMonitor());
  ASSERT_TRUE(xrandr("--output screen --primary"));
  // The monitors' numbers come from the server, so they are looked up by name and not written into
  // the expectations.
  const auto screen = monitorNamed("screen");
  const auto side = monitorNamed("side");
  EXPECT_EQ(windows->mainDisplay(), screen);
  EXPECT_EQ(windows->displayAreas(), (std::map<std::uint32_t, control::Rect>{{screen, {0, 0, 640, 480}},
                                                                             {side, {640, 0, 640, 480}}}));

  // A panel along the bottom of the side monitor only, and one along the whole left edge (the first
  // monitor's); struts count from the root window's edges.
  auto bottom = helper({.type = "DOCK", .strut = {0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 640, 1279}}, 640, 30);
  auto left = helper({.type = "DOCK", .strut = {24, 0, 0, 0, 0, 479, 0, 0, 0, 0, 0, 0}}, 24, 480);
  ASSERT_TRUE(bottom && left);
  const std::map<std::uint32_t, control::Rect> expected{{screen, {24, 0, 616, 480}}, {side, {640, 0, 640, 450}}};
  // The left panel takes 24 from the first monitor, 640 - 24 = 616 wide, and the bottom one 30
  // from the side monitor, 480 - 30 = 450 high. Neither touches the other monitor, because a strut
  // counts only where its start and end reach.
  EXPECT_EQ(windows->displayAreas(), expected);
  EXPECT_EQ(windows->visibleArea({640, 0, 640, 480}), (control::Rect{640, 0, 640, 450}));
  // An area half a pixel off still counts as the monitor and gets its visible part, while the
  // small one below matches no monitor and comes back unchanged.
  EXPECT_EQ(windows->visibleArea({0.5, 0.5, 640, 480}), (control::Rect{24, 0, 616, 480}));
  EXPECT_EQ(windows->visibleArea({300, 300, 10, 10}), (control::Rect{300, 300, 10, 10}));

  // A panel that has closed reserves nothing.
  bottom.reset();
  EXPECT_TRUE(waitFor([&] { return windows->displayAreas().at(side) == control::Rect{640, 0, 640, 480}; }));
}

TEST_F(X11WindowSystemTest, WithoutRandRTheWorkAreaStandsForTheDesktop) {
  testing::Xvfb::Options options;
  options.width = options.maxWidth = 640;  // no RandR to set a smaller desktop with
  options.height = options.maxHeight = 480;
  options.extraArguments = {"-extension", "RANDR"};
  START_OR_RETURN(startWithWindowManager(options));
  auto panel = helper({.type = "DOCK", .strut = {0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 639}}, 640, 30);
  ASSERT_TRUE(panel);
  // With no monitors to list, the desktop appears as a single area under key 0. The window manager
  // works out the work area after the panel is mapped, so it is polled.
  EXPECT_TRUE(waitFor([&] {
    return windows->displayAreas() == std::map<std::uint32_t, control::Rect>{{0, {0, 0, 640, 450}}};
  }));
  EXPECT_EQ(windows->mainDisplay(), std::nullopt);
  // A fit on the desktop keeps off the panel, as the moves do.
  EXPECT_EQ(windows->visibleArea({0, 0, 640, 480}), (control::Rect{0, 0, 640, 450}));
  EXPECT_EQ(windows->visibleArea({300, 300, 10, 10}), (control::Rect{300, 300, 10, 10}));
}

TEST_F(X11WindowSystemTest, WithoutAWindowManagerWindowsArePlacedDirectly) {
  START_OR_RETURN(startServer());
  START_OR_RETURN(openSystem());
  auto window = helper({.title = "bare"});
  ASSERT_TRUE(window);
  const auto id = window->window();
  // With nothing to frame the window, its outer frame is the client's own geometry, exactly as
  // helper() asked for it.
  EXPECT_EQ(windows->frame(id), (control::Rect{30, 30, 200, 150}));
  EXPECT_EQ(listedIds(), std::vector<workspace::WindowID>{id});
  // The server carries the request out at once: no waiting.
  ASSERT_TRUE(windows->setPosition(id, {70, 90}));
  EXPECT_EQ(windows->frame(id), (control::Rect{70, 90, 200, 150}));
  ASSERT_TRUE(windows->setSize(id, {300, 120}));
  EXPECT_EQ(windows->frame(id), (control::Rect{70, 90, 300, 120}));
  // Full screen is a state the window manager has to carry out, so without one the request is
  // refused. Raising needs only the server.
  EXPECT_FALSE(windows->setFullScreen(id, true));
  EXPECT_TRUE(windows->raise(id));
  EXPECT_EQ(windows->canMove(id), true);
}

TEST_F(X11WindowSystemTest, CallsFromSeveralThreadsAtOnce) {
  START_OR_RETURN(startWithWindowManager());
  auto window = helper();
  ASSERT_TRUE(window);
  const auto id = window->window();
  // Nothing between here and join() may be a fatal ASSERT: returning early would destroy a running
  // std::thread, which ends the whole process.
  std::thread mover([&] {
    for (int i = 0; i < 50; ++i) windows->setPosition(id, {double(10 + i), 20});
  });
  int listed = 0;
  for (int i = 0; i < 50; ++i) {
    // Moving the window must never make it drop out of the list, so each of the 50 reads has to
    // find exactly one window.
    if (const auto list = windows->desktopWindows(); list && list->size() == 1) ++listed;
    windows->application(window->pid());
    windows->displayAreas();
  }
  mover.join();
  EXPECT_EQ(listed, 50);
  // The last move has i = 49, so x ends at 10 + 49 = 59. The moves are requests, and the window
  // manager may still be working through them after the thread has ended.
  EXPECT_TRUE(waitFor([&] { return windows->frame(id) && windows->frame(id)->x == 59; }));
}

}  // namespace
}  // namespace velorine::platform::x11
