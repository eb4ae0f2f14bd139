/*
 * Exercises the code that moves other applications' windows to the workspace display, brings them
 * home again and fits the front window to a size, against a fake window system. Requests are made
 * on a main executor, the window work runs on a second one, and answers come back on the first;
 * most tests step both by hand. Waiting inside the window work uses a separate virtual clock that
 * moves only when something sleeps or a test pushes it. The first tests call the frame arithmetic,
 * the restore and the settling wait directly, and the last one uses real threads.
 */
#include "workspace/accessibility_window_arranger.h"

#include <chrono>
#include <future>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/manual_executor.h"
#include "base/serial_queue.h"
#include "fakes/fake_window_system.h"

namespace velorine::control {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of Rect
// itself. Moved into the unnamed namespace below, it would no longer be picked up and failures
// would print raw bytes.
void PrintTo(const Rect& rect, std::ostream* out) {
  *out << "{" << rect.x << ", " << rect.y << ", " << rect.width << ", " << rect.height << "}";
}
}  // namespace velorine::control

namespace velorine::workspace {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using control::Rect;
using fakes::FakeWindow;
using fakes::FakeWindowSystem;
using protocol::QuickStatusCode;
using Duration = base::Clock::duration;

// The desktop of most tests: the computer's screen with a 30-point panel at the top, and the workspace
// display to its right.
constexpr std::uint32_t kScreen = 1;
constexpr std::uint32_t kWorkspace = 2;
constexpr Rect kScreenBounds{0, 0, 1920, 1080};
// Thirty points lower and shorter than the bounds. Vertical positions on this screen are therefore
// measured from y = 30: a window at y = 30 is flush with the top.
constexpr Rect kScreenArea{0, 30, 1920, 1050};
// Begins where the screen ends, at x = 1920, which is why several tests take a left edge of at
// least 1920 as proof that a window arrived. It serves as both bounds and usable area, since this
// display has no panel.
constexpr Rect kWorkspaceArea{1920, 0, 1280, 800};
constexpr std::int32_t kOwnPid = 100;
constexpr std::int32_t kEditor = 200;
constexpr std::int32_t kViewer = 300;

// Lets a frame be written inside an assertion macro. The preprocessor would split a bare braced
// list at its commas and see too many arguments.
Rect rect(double x, double y, double width, double height) { return {x, y, width, height}; }

// ---- restoredFrame ----

struct RestoredCase {
  const char* name;
  WorkspaceWindowOrigin origin;
  Rect target;
  Rect expected;
};

// The offset within the free space becomes a fraction from 0 to 1 that is applied to the target's
// free space. For "flush left" the width leaves 0 / 1120 = 0, so x = 2000, and the height leaves
// 100 / 480 of 200, which is 41.67 and rounds to 42. Fractions outside the range are clamped: -100
// / 1120 counts as 0, and 900 / 480 as 1.
TEST(WorkspaceWindowOriginTest, KeepsTheRelativePositionInTheFreeSpace) {
  const Rect area{0, 0, 1920, 1080};
  const Rect workspace{2000, 0, 1280, 800};
  const RestoredCase cases[] = {
      {"flush left stays flush left", {{0, 100, 800, 600}, 1, area, false}, workspace, {2000, 42, 800, 600}},
      {"centred stays centred", {{560, 240, 800, 600}, 1, area, false}, workspace, {2240, 100, 800, 600}},
      {"flush right and bottom", {{1120, 480, 800, 600}, 1, area, false}, workspace, {2480, 200, 800, 600}},
      {"no free space: centred", {{0, 0, 1920, 500}, 1, area, false}, {0, 0, 2560, 1440}, {320, 0, 1920, 500}},
      {"partly outside its area: fraction 0", {{-100, 50, 800, 600}, 1, area, false}, workspace,
       {2000, 21, 800, 600}},
      {"partly below its area: fraction 1", {{100, 900, 800, 600}, 1, area, false}, workspace,
       {2043, 200, 800, 600}},
      {"larger than the target, fixed size: top-left, unchanged", {{100, 100, 1600, 1000}, 1, area, false},
       workspace, {2000, 0, 1600, 1000}},
      {"larger than the target, resizable: shrunk to it", {{100, 100, 1600, 1000}, 1, area, true}, workspace,
       {2000, 0, 1280, 800}},
      {"resizable but smaller: keeps its size", {{560, 240, 800, 600}, 1, area, true}, workspace,
       {2240, 100, 800, 600}},
      {"half rounds up above zero", {{100, 100, 100, 100}, 1, {0, 0, 300, 300}, false}, {0, 0, 101, 101},
       {1, 1, 100, 100}},
      {"half rounds away from zero below it", {{100, 100, 100, 100}, 1, {0, 0, 300, 300}, false},
       {-101, -101, 101, 101}, {-101, -101, 100, 100}},
      {"size is not rounded", {{0, 0, 100.5, 50.25}, 1, {0, 0, 300, 300}, true}, {10, 10, 200, 200},
       {10, 10, 100.5, 50.25}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test.origin.restoredFrame(test.target), test.expected);
  }
}

// ---- the restore of recorded windows ----

class VirtualWaits {
 public:
  // Both functions hold a pointer to this object, so it must outlive whatever was given them.
  // Sleeping takes no real time: it notes the delay and moves now forward, which lets tests check
  // exact durations.
  WindowWaits waits() {
    return {[this] { return now; }, [this](Duration delay) {
              sleeps.push_back(delay);
              now += delay;
            }};
  }
  // The starting value has no meaning of its own; the tests look only at differences from it.
  base::Clock::time_point now{std::chrono::hours(5)};
  std::vector<Duration> sleeps;
};

class RestorationsTest : public ::testing::Test {
 protected:
  // Window 7 sits on the workspace and has a record saying it came from (100, 200) on the screen.
  // The record is of fixed size, so only the position counts when deciding whether it is home,
  // unless a test sets resizable.
  RestorationsTest() {
    system.addWindow(7, kEditor, {2000, 100, 800, 600});
    restorations.origins[7] = {{100, 200, 800, 600}, kScreen, kScreenArea, false};
  }

  FakeWindowSystem system;
  WorkspaceWindowRestorations restorations;
  VirtualWaits clock;
};

// The area listed for the display equals the recorded one, so the recorded frame is used as it is.
// The record is dropped once the window is seen in place.
TEST_F(RestorationsTest, UnchangedAreaPutsTheWindowAtItsRecordedFrame) {
  restorations.restore(system, std::nullopt, {{kScreen, kScreenArea}, {kWorkspace, kWorkspaceArea}}, kScreen,
                       clock.waits());
  EXPECT_EQ(system.frameOf(7), rect(100, 200, 800, 600));
  EXPECT_THAT(restorations.origins, IsEmpty());
}

// The screen now offers 2560 by 1410. Horizontally 100 / 1120 of the free 1760 is 157.1, giving
// 157; vertically (200 - 30) / 450 of the free 810 is exactly 306. The 30 is the top of the
// recorded area, not of the new one.
TEST_F(RestorationsTest, ChangedAreaKeepsTheRelativePosition) {
  restorations.restore(system, std::nullopt, {{kScreen, {0, 0, 2560, 1410}}}, std::nullopt, clock.waits());
  EXPECT_EQ(system.frameOf(7), rect(157, 306, 800, 600));
  EXPECT_THAT(restorations.origins, IsEmpty());
}

// Display 1 is not in the list, so the fallback's area takes its place: 3200 + 100 / 1120 * 800
// gives 3271, and 170 / 450 * 300 gives 113.
TEST_F(RestorationsTest, UnpluggedDisplaySendsTheWindowToTheFallback) {
  restorations.restore(system, std::nullopt, {{3, {3200, 0, 1600, 900}}}, 3, clock.waits());
  EXPECT_EQ(system.frameOf(7), rect(3271, 113, 800, 600));
  EXPECT_THAT(restorations.origins, IsEmpty());
}

// Three ways of having no target: no displays at all, the recorded one missing without a fallback,
// and a fallback that is not listed itself. Dropping the record in these cases would strand the
// window for good.
TEST_F(RestorationsTest, NowhereToGoKeepsTheRecord) {
  restorations.restore(system, std::nullopt, {}, std::nullopt, clock.waits());
  restorations.restore(system, std::nullopt, {{3, {3200, 0, 1600, 900}}}, std::nullopt, clock.waits());
  restorations.restore(system, std::nullopt, {{3, {3200, 0, 1600, 900}}}, 4, clock.waits());  // fallback not among them
  EXPECT_EQ(system.frameOf(7), rect(2000, 100, 800, 600));
  EXPECT_EQ(restorations.origins.size(), 1u);
  EXPECT_THAT(system.changes, IsEmpty());
}

// Window 7 no longer exists, so nothing could ever be brought back. Window 8 exists but is in full
// screen, where it cannot be placed now; its record has to survive for a later restore.
TEST_F(RestorationsTest, GoneWindowsLoseTheirRecordUnavailableOnesKeepIt) {
  restorations.origins[8] = {{0, 30, 400, 300}, kScreen, kScreenArea, false};
  system.addWindow(8, kEditor, {2000, 0, 400, 300}).fullScreen = true;
  system.windows.erase(7);
  restorations.restore(system, std::nullopt, {{kScreen, kScreenArea}}, kScreen, clock.waits());
  EXPECT_FALSE(restorations.origins.contains(7));
  EXPECT_TRUE(restorations.origins.contains(8));
  EXPECT_THAT(system.changes, IsEmpty());
}

// Both coordinates are 0.9 off, which counts as home. The record goes without a single call that
// changes the window, although its width is 780 instead of 800.
TEST_F(RestorationsTest, AWindowWithinAPointOfItsPlaceIsLeftAlone) {
  system.windows[7].frame = {100.9, 199.1, 780, 600};  // size off: does not matter for a fixed-size record
  restorations.restore(system, std::nullopt, {{kScreen, kScreenArea}}, kScreen, clock.waits());
  EXPECT_THAT(restorations.origins, IsEmpty());
  EXPECT_THAT(system.changes, IsEmpty());
}

// The position is already right and only the width is 100 short. For a resizable record that is
// not home yet, so the full sequence of position, size and position is sent.
TEST_F(RestorationsTest, AResizableWindowMustAlsoHaveItsSizeBack) {
  restorations.origins[7].resizable = true;
  system.windows[7].frame = {100, 200, 700, 600};
  restorations.restore(system, std::nullopt, {{kScreen, kScreenArea}}, kScreen, clock.waits());
  EXPECT_EQ(system.frameOf(7), rect(100, 200, 800, 600));
  EXPECT_THAT(system.changes, ElementsAre("position 7 100,200", "size 7 800x600", "position 7 100,200"));
  EXPECT_THAT(restorations.origins, IsEmpty());
}

// The window exists but cannot be moved, so it has not come home and stays on record for another
// try.
TEST_F(RestorationsTest, AWindowThatDoesNotMoveKeepsItsRecord) {
  system.windows[7].movable = false;
  restorations.restore(system, std::nullopt, {{kScreen, kScreenArea}}, kScreen, clock.waits());
  EXPECT_EQ(restorations.origins.size(), 1u);
}

// The window manager places windows when it gets to it: a window that arrives a moment later is home.
TEST_F(RestorationsTest, AWindowTheWindowManagerPlacesLateIsHome) {
  FakeWindow* placed = nullptr;
  std::optional<control::Point> asked;
  // Stands in for a window manager that takes the request but does not act on it yet: the position
  // is noted, and the frame stays as it was.
  system.placePosition = [&](FakeWindow& window, control::Point origin) {
    placed = &window;
    asked = origin;
  };
  int looks = 0;
  system.onCall = [&](const std::string& call, WindowID) {
    // The window jumps to the requested place at the fourth state read. By then two poll waits
    // have passed, and the restore must take the late arrival as success instead of giving up
    // after its first look.
    if (call == "state" && ++looks == 4 && placed) {
      placed->frame.x = asked->x;
      placed->frame.y = asked->y;
    }
  };
  const auto start = clock.now;
  restorations.restore(system, std::nullopt, {{kScreen, kScreenArea}}, kScreen, clock.waits());
  EXPECT_THAT(restorations.origins, IsEmpty());
  EXPECT_EQ(clock.now - start, 2 * WorkspaceWindowRestorations::kPlacementPoll);
}

// Both windows ignore their requests, yet the whole restore takes one placement wait, not two. The
// wait is shared, so a desktop full of stubborn windows cannot hold up the window queue for each
// in turn.
TEST_F(RestorationsTest, WindowsThatNeverArriveAreWaitedForOnlySoLongTogether) {
  system.addWindow(8, kEditor, {2100, 100, 400, 300});
  restorations.origins[8] = {{500, 200, 400, 300}, kScreen, kScreenArea, false};
  system.placePosition = [](FakeWindow&, control::Point) {};
  const auto start = clock.now;
  restorations.restore(system, std::nullopt, {{kScreen, kScreenArea}}, kScreen, clock.waits());
  EXPECT_EQ(restorations.origins.size(), 2u);
  EXPECT_EQ(clock.now - start, WorkspaceWindowRestorations::kPlacementWait);
}

// The window vanishes during the very call that sends it home. It existed when the restore began,
// so the loss shows up only when it is looked at again afterwards, and its record must go then.
TEST_F(RestorationsTest, AWindowClosedWhileItIsSentHomeLosesItsRecord) {
  system.placePosition = [](FakeWindow&, control::Point) {};
  system.onCall = [&](const std::string& call, WindowID id) {
    if (call == "setPosition") system.windows.erase(id);
  };
  restorations.restore(system, std::nullopt, {{kScreen, kScreenArea}}, kScreen, clock.waits());
  EXPECT_THAT(restorations.origins, IsEmpty());
}

// Passing an id limits the restore to that window. Window 7 has a valid target too, but keeps both
// its place and its record.
TEST_F(RestorationsTest, OnlyLeavesTheOtherRecords) {
  restorations.origins[8] = {{0, 30, 400, 300}, kScreen, kScreenArea, false};
  system.addWindow(8, kEditor, {2000, 0, 400, 300});
  restorations.restore(system, 8, {{kScreen, kScreenArea}}, kScreen, clock.waits());
  EXPECT_TRUE(restorations.origins.contains(7));
  EXPECT_FALSE(restorations.origins.contains(8));
  EXPECT_EQ(system.frameOf(7), rect(2000, 100, 800, 600));
}

// ---- settledFrame ----

TEST(SettledFrameTest, AWindowThatRestsGivesItsFrame) {
  FakeWindowSystem system;
  VirtualWaits clock;
  system.addWindow(7, kEditor, {0, 0, 800, 600});
  int moves = 0;
  system.onCall = [&](const std::string& call, WindowID) {
    // The frame changes at the looks at 0, 50, 100 and 150 ms, ending at x = 40. Each change
    // starts the rest period over, so 250 ms of quiet counted from 150 ms ends at 400 ms.
    if (call == "state" && moves < 4) system.windows[7].frame.x = 10.0 * ++moves;  // moves for 0.15 s
  };
  const auto start = clock.now;
  EXPECT_EQ(settledFrame(system, 7, clock.waits()), rect(40, 0, 800, 600));
  EXPECT_EQ(clock.now - start, 400ms);  // last change at 0.15 s, then 0.25 s of rest
}

// The frame is different at each look, so the rest period never completes and the three-second
// limit ends the wait. Without that limit a window in constant motion would block the caller
// forever.
TEST(SettledFrameTest, AWindowThatKeepsMovingForThreeSecondsGivesNothing) {
  FakeWindowSystem system;
  VirtualWaits clock;
  system.addWindow(7, kEditor, {0, 0, 800, 600});
  system.onCall = [&](const std::string& call, WindowID) {
    if (call == "state") system.windows[7].frame.x += 1;
  };
  const auto start = clock.now;
  EXPECT_EQ(settledFrame(system, 7, clock.waits()), std::nullopt);
  EXPECT_EQ(clock.now - start, 3s);
  EXPECT_EQ(clock.sleeps.front(), 50ms);
}

// One window cannot be moved, one is in full screen and one has no width. All three stand
// perfectly still, so resting alone is not enough: the window must also be one that could be
// placed.
TEST(SettledFrameTest, NeverSettlesWhereItCannotBePlaced) {
  FakeWindowSystem system;
  VirtualWaits clock;
  system.addWindow(7, kEditor, {0, 0, 800, 600}).movable = false;
  system.addWindow(8, kEditor, {0, 0, 800, 600}).fullScreen = true;
  system.addWindow(9, kEditor, {0, 0, 0, 600});
  for (WindowID window : {7u, 8u, 9u}) EXPECT_EQ(settledFrame(system, window, clock.waits()), std::nullopt);
}

// An id that no window has ends the wait before the first sleep, unlike a window that is merely
// still moving.
TEST(SettledFrameTest, AGoneWindowAnswersAtOnce) {
  FakeWindowSystem system;
  VirtualWaits clock;
  EXPECT_EQ(settledFrame(system, 7, clock.waits()), std::nullopt);
  EXPECT_THAT(clock.sleeps, IsEmpty());
}

// ---- the arranger on manual executors ----

control::WorkspaceAppSelection running(std::int32_t pid, std::optional<WindowID> window = std::nullopt) {
  // Names no window unless the caller gives one; the choice between focused and main window is
  // then left to the arranger.
  control::WorkspaceAppSelection::Running selection{{pid, std::nullopt, "app"}, std::nullopt};
  if (window) selection.window = control::WindowHandle{*window};
  return {selection};
}

control::WorkspaceAppSelection dock(std::string bundleID) {
  return {control::WorkspaceAppSelection::Dock{std::move(bundleID)}};
}

class ArrangerTest : public ::testing::Test {
 public:  // the case tables arrange through the fixture
  // The editor is added second and therefore sits at index 1 of the fake's applications. Several
  // case tables below reach it as apps[1], so the order of these calls must not change.
  ArrangerTest() {
    system->addDisplay(kScreen, kScreenBounds, kScreenArea);
    system->addDisplay(kWorkspace, kWorkspaceArea);
    system->primary = kScreen;
    system->addApplication(kOwnPid, "Velorine");
    system->addApplication(kEditor, "Editor", "editor.desktop");
    system->addApplication(kViewer, "Viewer", "viewer.desktop");
    arranger = make();
  }

  // The callbacks and the waits point into the fixture, so the arranger must not outlive it. The
  // waits use the virtual clock, which is separate from the time of the main executor: retries
  // between attempts show up in main->now(), polling inside the window work in clock.now.
  std::unique_ptr<AccessibilityWindowArranger> make(std::shared_ptr<base::Executor> windowQueue = nullptr) {
    AccessibilityWindowArranger::Environment environment;
    environment.windows = system;
    environment.main = main;
    environment.windowQueue = windowQueue ? windowQueue : queue;
    environment.screenLocked = [this] { return locked.load(); };
    environment.ownProcess = kOwnPid;
    // The test names the one process that counts as ended; the initial -1 matches none of the ids
    // used here.
    environment.processRunning = [this](std::int32_t pid) { return pid != ended; };
    environment.waits = clock.waits();
    return std::make_unique<AccessibilityWindowArranger>(std::move(environment));
  }

  // Runs both executors until neither has anything due.
  void settle() {
    // Work on one executor can post to the other, so one pass is not enough. A pass in which
    // neither ran anything cannot have posted anything new, and that ends the loop.
    while (queue->runUntilIdle() + main->runUntilIdle() > 0) {
    }
  }
  // Lets virtual time pass on the main executor in 10 ms steps, running the window queue in between.
  void runFor(Duration duration) {
    // Work posted for now runs before time first moves. The 10 ms step divides the retry times of
    // 80, 240 and 560 ms evenly, so the attempts happen at exactly those times and tests can
    // compare them for equality.
    const auto end = main->now() + duration;
    settle();
    while (main->now() < end) {
      main->advance(10ms);
      settle();
    }
  }

  // By default the move is allowed throughout. The answer is the number of windows on record once
  // the move is over, not the number moved by this call, which matters when a test moves windows
  // twice.
  int moveDesktop(std::vector<DesktopWindow> windows, std::function<bool()> stillAllowed = [] { return true; }) {
    std::optional<int> result;
    main->sync([&] {
      arranger->moveDesktopWindows(std::move(windows), kWorkspace, std::move(stillAllowed),
                                   [&](int count) { result = count; });
    });
    settle();
    EXPECT_TRUE(result.has_value());
    // A missing answer has already been reported above; -1 equals no real count, so the caller's
    // own check fails as well instead of the test crashing.
    return result.value_or(-1);
  }
  std::vector<DesktopWindow> desktop() { return system->desktopWindows().value(); }

  // The excluded display cannot be a target for windows going home; by default that is the
  // workspace they are being taken off. Also checks that the completion runs, even when there is
  // nothing to restore.
  void restore(std::optional<std::uint32_t> excluding = kWorkspace) {
    bool done = false;
    main->sync([&] { arranger->restoreMovedWindows(excluding, [&] { done = true; }); });
    settle();
    EXPECT_TRUE(done);
  }

  struct Selected {
    // The outer optional tells whether an answer came at all, the inner one whether that answer
    // carries a status. An answer without a status is a set outer value holding nullopt, so tests
    // must check the outer one before they dereference.
    std::optional<std::optional<QuickStatusCode>> result;
    Duration after{};
  };
  // Starts a move of the selection; the test runs the executors.
  std::shared_ptr<Selected> select(control::WorkspaceAppSelection selection,
                                   std::function<bool()> stillAllowed = [] { return true; }) {
    // Shared with the completion, which may run long after this function has returned, or after a
    // test has dropped its own pointer.
    auto selected = std::make_shared<Selected>();
    const auto start = main->now();
    main->sync([&] {
      arranger->moveSelectedWindow(selection, kWorkspace, std::move(stillAllowed),
                                   [this, selected, start](std::optional<QuickStatusCode> code) {
                                     EXPECT_FALSE(selected->result) << "answered twice";
                                     // Set only after the check above, so a second answer to the
                                     // same request is reported instead of quietly replacing the
                                     // first.
                                     selected->result = code;
                                     selected->after = main->now() - start;
                                   });
    });
    return selected;
  }

  template <class F>
  auto onMain(F&& fn) {
    return main->sync(std::forward<F>(fn));
  }

  std::shared_ptr<FakeWindowSystem> system = std::make_shared<FakeWindowSystem>();
  std::shared_ptr<base::ManualExecutor> main = std::make_shared<base::ManualExecutor>();
  std::shared_ptr<base::ManualExecutor> queue = std::make_shared<base::ManualExecutor>();
  VirtualWaits clock;
  std::atomic<bool> locked{false};
  std::int32_t ended = -1;
  // Declared last and so destroyed first, while the clock, the lock flag and the executors that
  // its environment refers to are still there.
  std::unique_ptr<AccessibilityWindowArranger> arranger;
};

// ---- moving the desktop's windows ----

TEST_F(ArrangerTest, MovesTheDesktopsWindowsKeepingTheirPlaceAndBringsThemBack) {
  system->addWindow(7, kEditor, {0, 30, 800, 600}, "Notes");           // flush top-left
  system->addWindow(8, kViewer, {560, 255, 800, 600}, "Photo").resizable = false;  // centred
  // Wider than the workspace, so its width is cut to 1280 and x has no free space left to share
  // out. Vertically (300 - 30) / 350 of the remaining 100 points is 77.1, giving y = 77. The
  // record keeps the full width of 1700, and the restore brings it back.
  system->addWindow(9, kEditor, {200, 300, 1700, 700}, "Wide");  // narrowed to the workspace
  EXPECT_EQ(moveDesktop(desktop()), 3);
  EXPECT_EQ(system->frameOf(7), rect(1920, 0, 800, 600));
  EXPECT_EQ(system->frameOf(8), rect(2160, 100, 800, 600));
  EXPECT_EQ(system->frameOf(9), rect(1920, 77, 1280, 700));
  EXPECT_EQ(arranger->count(), 3);

  restore();
  EXPECT_EQ(system->frameOf(7), rect(0, 30, 800, 600));
  EXPECT_EQ(system->frameOf(8), rect(560, 255, 800, 600));
  EXPECT_EQ(system->frameOf(9), rect(200, 300, 1700, 700));
  EXPECT_EQ(arranger->count(), 0);
}

// The position is sent once more after the size, with the same value both times, so that a shift
// caused by the resize does not remain. The order is part of what is checked.
TEST_F(ArrangerTest, PlacesWithPositionSizePosition) {
  system->addWindow(9, kEditor, {200, 300, 1700, 700});
  moveDesktop(desktop());
  EXPECT_THAT(system->changes, ElementsAre("position 9 1920,77", "size 9 1280x700", "position 9 1920,77"));
}

// Each window breaks one condition for being moved, and the editor's windows are otherwise like
// those that other tests do move. The count must be 0 and no change may be sent, not even one that
// is undone later.
TEST_F(ArrangerTest, LeavesOutWhatIsNotAnOrdinaryWindowOfAnotherApplication) {
  system->addApplication(400, "Panel").regular = false;
  system->addWindow(1, kOwnPid, {0, 30, 400, 300});                        // ours
  system->addWindow(2, 400, {0, 30, 400, 300});                            // not a regular application
  system->addWindow(3, 500, {0, 30, 400, 300});                            // no application known
  system->addWindow(4, kEditor, {0, 30, 400, 300}).kind = WindowKind::dialog;
  system->addWindow(5, kEditor, {0, 30, 400, 300}).fullScreen = true;
  system->addWindow(6, kEditor, {0, 30, 0, 300});                          // empty frame
  system->addWindow(7, kEditor, {2000, 30, 400, 300});                     // already on the workspace
  system->addWindow(8, kEditor, {-900, 30, 400, 300});                     // centre on no display
  system->addWindow(9, kEditor, {0, 30, 400, 300}).movable = false;
  system->addWindow(10, kEditor, {0, 30, 400, 300}).minimized = true;
  auto list = desktop();
  // Added by hand, because these two entries describe what a window list might hold although no
  // window can be matched: one has no owner to ask, and the other is minimized in the meantime.
  list.push_back({std::nullopt, 11, {0, 30, 400, 300}, std::nullopt});   // no owner
  list.push_back({kEditor, 10, {0, 30, 400, 300}, std::nullopt});        // minimized but still listed
  system->addWindow(11, kViewer, {0, 30, 400, 300});
  EXPECT_EQ(moveDesktop(list), 0);
  EXPECT_THAT(system->changes, IsEmpty());
}

struct MatchCase {
  const char* name;
  Rect listed;
  std::optional<std::string> listedTitle;
  std::string title;
  bool moved;
};

// A listed window is recognised by comparing its frame and title with those the application
// reports. Each edge may differ by up to 2 points: 102 against 100 still matches, 103 does not. A
// title missing from the list places no condition, while an empty one must equal an empty title.
TEST_F(ArrangerTest, MatchesListedWindowsByFrameAndTitle) {
  const Rect frame{100, 100, 800, 600};
  const MatchCase cases[] = {
      {"same frame and title", frame, "Notes", "Notes", true},
      {"listed without a title matches any title", frame, std::nullopt, "Notes", true},
      {"listed title must be equal", frame, "Notes", "Other", false},
      {"no title counts as the empty one", frame, "", "", true},
      {"no title does not match a listed title", frame, "Notes", "", false},
      {"frames within 2 points", {102, 98, 802, 598}, "Notes", "Notes", true},
      {"a frame 3 points off", {103, 100, 800, 600}, "Notes", "Notes", false},
      {"a size 3 points off", {100, 100, 800, 603}, "Notes", "Notes", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    system->windows.clear();
    system->addWindow(7, kEditor, frame, test.title);
    system->changes.clear();
    moveDesktop({{kEditor, 7, test.listed, test.listedTitle}});
    EXPECT_EQ(system->frameOf(7) != frame, test.moved);
    // Clears the record of a case that moved its window. The next case uses id 7 again, and a
    // leftover record would keep the first origin and falsify it.
    restore();
  }
}

// Window 8 is one point beside window 7 with the same title, so the entry for 7 fits both.
// Choosing one could move the wrong window, so both stay, while the unambiguous window 9 still
// moves.
TEST_F(ArrangerTest, TwoWindowsMatchingOneListedWindowAreBothLeft) {
  system->addWindow(7, kEditor, {100, 100, 800, 600}, "Notes");
  system->addWindow(8, kEditor, {101, 100, 800, 600}, "Notes");
  system->addWindow(9, kEditor, {900, 400, 400, 300}, "Other");
  EXPECT_EQ(moveDesktop({system->listed(7), system->listed(9)}), 1);
  EXPECT_EQ(system->frameOf(7), rect(100, 100, 800, 600));
  EXPECT_EQ(system->frameOf(8), rect(101, 100, 800, 600));
  EXPECT_NE(system->frameOf(9), rect(900, 400, 400, 300));
}

// The opposite ambiguity: two entries that differ only in their id fit the same window. It is not
// clear which of them it is, so it stays.
TEST_F(ArrangerTest, AWindowMatchingTwoListedWindowsIsLeft) {
  system->addWindow(7, kEditor, {100, 100, 800, 600}, "Notes");
  auto first = system->listed(7, false);
  auto second = first;
  second.id = 70;
  EXPECT_EQ(moveDesktop({first, second}), 0);
}

// The frame is compared again right before the placement. Window 7 was read at x = 100 and is at
// 150 by then, so it is left where the user put it. Window 8 goes to 1920 + 900 / 1120 * 480,
// which rounds to 2306, and to 70 / 450 * 200, which rounds to 31.
TEST_F(ArrangerTest, AWindowThatMovedAfterTheScanIsSkipped) {
  system->addWindow(7, kEditor, {100, 100, 800, 600});
  system->addWindow(8, kEditor, {900, 100, 800, 600});
  std::optional<int> result;
  onMain([&] { arranger->moveDesktopWindows(desktop(), kWorkspace, [] { return true; }, [&](int n) { result = n; }); });
  // Only the window queue runs here. Its result waits on the main executor, which leaves a gap
  // between the scan and the first placement for the test to use.
  queue->runUntilIdle();  // the scan
  system->windows[7].frame.x = 150;
  settle();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(system->frameOf(7), rect(150, 100, 800, 600));
  EXPECT_EQ(system->frameOf(8), rect(2306, 31, 800, 600));
}

// Permission is asked again for each window. The first answer is yes, the second no, so one window
// moves and the count so far is still reported.
TEST_F(ArrangerTest, StopsWhenNoLongerAllowed) {
  system->addWindow(7, kEditor, {100, 100, 800, 600});
  system->addWindow(8, kEditor, {900, 100, 800, 600});
  int asked = 0;
  EXPECT_EQ(moveDesktop(desktop(), [&] { return ++asked < 2; }), 1);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(system->frameOf(8), rect(900, 100, 800, 600));
}

// Each condition is taken away by itself and put back before the next, and the windows must not be
// touched in any of the cases. An empty list with everything in order gives 0 too.
TEST_F(ArrangerTest, MovesNothingWithoutPermissionLockedScreenOrWorkspaceArea) {
  system->addWindow(7, kEditor, {100, 100, 800, 600});
  system->isTrusted = false;
  EXPECT_EQ(moveDesktop(desktop()), 0);
  system->isTrusted = true;
  locked = true;
  EXPECT_EQ(moveDesktop(desktop()), 0);
  locked = false;
  system->displays.erase(kWorkspace);
  EXPECT_EQ(moveDesktop(desktop()), 0);
  EXPECT_THAT(system->changes, IsEmpty());
  system->addDisplay(kWorkspace, kWorkspaceArea);
  EXPECT_EQ(moveDesktop({}), 0);
}

// The record stands for the place the window had before it first left. If the second move replaced
// it, the restore would go to (300, 200) instead of (100, 100).
TEST_F(ArrangerTest, MovingAgainKeepsTheFirstRecord) {
  system->addWindow(7, kEditor, {100, 100, 800, 600});
  EXPECT_EQ(moveDesktop(desktop()), 1);
  system->windows[7].frame = {300, 200, 800, 600};  // the user drags it back, then moves the windows again
  EXPECT_EQ(moveDesktop(desktop()), 1);
  EXPECT_EQ(moveDesktop({}), 1);  // nothing listed: the count as it stands
  restore();
  EXPECT_EQ(system->frameOf(7), rect(100, 100, 800, 600));
}

// Reading one window's attributes costs 1.1 s of virtual time here, so the time limit is passed
// while the second application is being read. What was matched before that is still moved.
TEST_F(ArrangerTest, TheScanStopsAfterTwoSeconds) {
  system->addWindow(7, kEditor, {100, 100, 800, 600});
  system->addWindow(8, kViewer, {900, 100, 800, 600});
  system->addWindow(9, kViewer, {100, 500, 400, 300});
  system->onCall = [&](const std::string& call, WindowID) {
    if (call == "attributes") clock.now += 1100ms;
  };
  // Editor's window is read by 1.1 s; the viewer's first by 2.2 s, so the viewer's matches are dropped.
  EXPECT_EQ(moveDesktop(desktop()), 1);
  EXPECT_NE(system->frameOf(7), rect(100, 100, 800, 600));
  EXPECT_EQ(system->frameOf(8), rect(900, 100, 800, 600));
}

// ---- a restore racing a move ----

TEST_F(ArrangerTest, ARestoreQueuedDuringTheScanStopsTheMove) {
  system->addWindow(7, kEditor, {100, 100, 800, 600});
  std::optional<int> result;
  onMain([&] { arranger->moveDesktopWindows(desktop(), kWorkspace, [] { return true; }, [&](int n) { result = n; }); });
  bool restored = false;
  // Asked for before either executor has run, so the restore is behind the scan in the window
  // queue. The move must notice it when the scan's result arrives; otherwise it would send windows
  // to the workspace after they were to be brought home.
  onMain([&] { arranger->restoreMovedWindows(kWorkspace, [&] { restored = true; }); });
  settle();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(restored);
  EXPECT_THAT(system->changes, IsEmpty());
}

// One step later than the test above: the first placement is already waiting in the window queue
// and cannot be taken back from the main side. It has to check for the newer restore itself when
// its turn comes.
TEST_F(ArrangerTest, APlacementAlreadyQueuedLeavesItsWindowAlone) {
  system->addWindow(7, kEditor, {100, 100, 800, 600});
  system->addWindow(8, kEditor, {900, 100, 800, 600});
  std::optional<int> result;
  onMain([&] { arranger->moveDesktopWindows(desktop(), kWorkspace, [] { return true; }, [&](int n) { result = n; }); });
  queue->runUntilIdle();  // the scan
  main->runUntilIdle();   // the first placement is queued
  // Makes sure the race is really set up. With nothing waiting here, the rest of the test would
  // pass without checking the late case.
  ASSERT_EQ(queue->pending(), 1u);
  onMain([&] { arranger->restoreMovedWindows(kWorkspace, [] {}); });
  settle();
  EXPECT_EQ(result, 0);
  EXPECT_THAT(system->changes, IsEmpty());
}

// ---- restore targets through the arranger ----

TEST_F(ArrangerTest, RestoreFallsBackToTheMainDisplayElseTheLowestId) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> primary;
    Rect expected;
  };
  // Displays 3 and 4 are both possible homes once the screen is unplugged. The window was flush
  // with the top left of its area, so it ends exactly at the corner of whichever is chosen: x =
  // 3200 or 4800, y = 0.
  system->addDisplay(3, {3200, 0, 1600, 900});
  system->addDisplay(4, {4800, 0, 1600, 900});
  const Case cases[] = {
      {"main display", 4, {4800, 0, 800, 600}},
      {"main display excluded: lowest remaining id", kWorkspace, {3200, 0, 800, 600}},
      {"no main display", std::nullopt, {3200, 0, 800, 600}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The previous case unplugged the screen; it has to be back before the window can be moved
    // away from it again.
    system->addDisplay(kScreen, kScreenBounds, kScreenArea);
    system->windows.clear();
    system->addWindow(7, kEditor, {0, 30, 800, 600});
    ASSERT_EQ(moveDesktop(desktop()), 1);
    system->displays.erase(kScreen);  // unplugged
    system->primary = test.primary;
    restore();
    EXPECT_EQ(system->frameOf(7), test.expected);
    EXPECT_EQ(arranger->count(), 0);
  }
}

// Only the workspace is left, and the restore excludes it, so there is no target. The window stays
// on record, and once the screen is back the next restore takes it to its exact old frame.
TEST_F(ArrangerTest, WithNoDisplayLeftTheRecordWaitsForTheNextRestore) {
  system->addWindow(7, kEditor, {0, 30, 800, 600});
  ASSERT_EQ(moveDesktop(desktop()), 1);
  const auto screen = system->displays.at(kScreen);
  system->displays.erase(kScreen);
  restore();
  EXPECT_EQ(arranger->count(), 1);
  system->displays[kScreen] = screen;
  restore();
  EXPECT_EQ(system->frameOf(7), rect(0, 30, 800, 600));
  EXPECT_EQ(arranger->count(), 0);
}

// A window that is gone and one that cannot be read look similar, but only the first loses its
// record. The unreadable one is brought home by the second restore, once it answers again.
TEST_F(ArrangerTest, AWindowClosedOnTheWorkspaceDropsItsRecord) {
  system->addWindow(7, kEditor, {0, 30, 800, 600});
  system->addWindow(8, kEditor, {900, 300, 800, 600});
  ASSERT_EQ(moveDesktop(desktop()), 2);
  system->windows.erase(7);
  system->windows[8].unreadable = true;  // busy: comes back later
  restore();
  EXPECT_EQ(arranger->count(), 1);
  system->windows[8].unreadable = false;
  restore();
  EXPECT_EQ(arranger->count(), 0);
}

// Destroys the arranger with a desktop move and a selection both half done. The minimized window 8
// keeps the selection from finishing early, and the 20 s run past its fifteen-second limit, so a
// callback that survived would have had time to fire.
TEST_F(ArrangerTest, CompletionsAfterTheArrangerHasGoneAreDropped) {
  system->addWindow(7, kEditor, {100, 100, 800, 600});
  system->addWindow(8, kEditor, {900, 100, 800, 600}).minimized = true;
  system->focused[kEditor] = 8;
  bool called = false;
  onMain([&] {
    arranger->moveDesktopWindows(desktop(), kWorkspace, [] { return true; }, [&](int) { called = true; });
    arranger->moveSelectedWindow(running(kEditor), kWorkspace, [] { return true; }, [&](auto) { called = true; });
  });
  queue->runUntilIdle();
  main->runUntilIdle();  // the first placement and the first attempt are queued
  queue->runUntilIdle();
  arranger.reset();
  runFor(20s);
  EXPECT_FALSE(called);
}

// ---- one selected application's window ----

TEST_F(ArrangerTest, SelectedWindowIsPlacedAndRecorded) {
  // Exactly in the middle of the screen's free space: 560 / 1120 and 225 / 450 are both one half.
  // Half of the workspace's free 480 by 200 puts it at (2160, 100).
  system->addWindow(7, kEditor, {560, 255, 800, 600});
  system->focused[kEditor] = 7;
  auto selected = select(running(kEditor));
  settle();
  ASSERT_TRUE(selected->result);
  EXPECT_EQ(*selected->result, std::nullopt);
  EXPECT_EQ(system->frameOf(7), rect(2160, 100, 800, 600));
  EXPECT_EQ(arranger->count(), 1);
  // Selecting it again after the user moved it home keeps the first record.
  system->windows[7].frame = {0, 30, 800, 600};
  select(running(kEditor));
  settle();
  restore();
  EXPECT_EQ(system->frameOf(7), rect(560, 255, 800, 600));
}

// The candidates are added one by one, each expected to win over those before it. The focused
// window is a dialog, which a desktop move leaves out, but a selected application's window is
// moved all the same.
TEST_F(ArrangerTest, SelectedWindowPrefersTheNamedWindowThenFocusedThenMain) {
  system->addWindow(7, kEditor, {0, 30, 400, 300});
  system->addWindow(8, kEditor, {500, 30, 400, 300}).kind = WindowKind::dialog;
  system->addWindow(9, kEditor, {1000, 30, 400, 300});
  system->main[kEditor] = 9;
  select(running(kEditor));
  settle();
  EXPECT_GE(system->windows[9].frame.minX(), 1920);
  system->focused[kEditor] = 8;
  select(running(kEditor));
  settle();
  EXPECT_GE(system->windows[8].frame.minX(), 1920);
  select(running(kEditor, 7));
  settle();
  EXPECT_GE(system->windows[7].frame.minX(), 1920);
}

// An expected value of nullopt means an answer without a status, not a missing answer. The
// preparation gets the fixture, and the test undoes its changes by hand after each case.
struct OutcomeCase {
  const char* name;
  std::function<void(ArrangerTest&)> arrange;
  control::WorkspaceAppSelection selection;
  std::optional<QuickStatusCode> expected;
};

// These situations cannot improve by waiting, or need no work, so the answer comes without a
// retry. Cases that give no status end quietly; the others name a reason that can be shown to the
// user.
TEST_F(ArrangerTest, SelectionOutcomesThatAnswerAtOnce) {
  using enum QuickStatusCode;
  const OutcomeCase cases[] = {
      {"not trusted", [](ArrangerTest& t) { t.system->isTrusted = false; }, running(kEditor),
       workspaceAccessibilityRequired},
      {"screen locked", [](ArrangerTest& t) { t.locked = true; }, running(kEditor), std::nullopt},
      {"application ended", [](ArrangerTest& t) { t.ended = 500; }, running(500), std::nullopt},
      {"our own process", [](ArrangerTest&) {}, running(kOwnPid), workspaceNoMovableWindows},
      {"not a regular application", [](ArrangerTest& t) { t.system->apps[1].regular = false; }, running(kEditor),
       workspaceNoMovableWindows},
      {"no workspace area", [](ArrangerTest& t) { t.system->displays.erase(kWorkspace); }, running(kEditor),
       std::nullopt},
      {"already on the workspace", [](ArrangerTest& t) { t.system->windows[7].frame.x = 2000; }, running(kEditor),
       std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    system->windows.clear();
    system->addWindow(7, kEditor, {100, 100, 800, 600});
    system->focused[kEditor] = 7;
    test.arrange(*this);
    auto selected = select(test.selection);
    settle();
    ASSERT_TRUE(selected->result);
    EXPECT_EQ(*selected->result, test.expected);
    // The main executor's time has not moved, which shows that the answer did not come from a
    // later attempt.
    EXPECT_EQ(selected->after, Duration::zero());
    EXPECT_THAT(system->changes, IsEmpty());
    EXPECT_EQ(arranger->count(), 0);
    // Undo what the case changed.
    system->isTrusted = true;
    locked = false;
    ended = -1;
    system->apps[1].regular = true;
    system->addDisplay(kWorkspace, kWorkspaceArea);
  }
}

// The window stays minimized, so each attempt fails and another is planned. The refusal ends the
// series without a status, and not with the one for windows that cannot be moved.
TEST_F(ArrangerTest, StillAllowedIsAskedBeforeEveryAttempt) {
  system->addWindow(7, kEditor, {100, 100, 800, 600}).minimized = true;
  system->focused[kEditor] = 7;
  int asked = 0;
  auto selected = select(running(kEditor), [&] { return ++asked < 3; });
  runFor(1s);
  ASSERT_TRUE(selected->result);
  EXPECT_EQ(*selected->result, std::nullopt);
  EXPECT_EQ(selected->after, 240ms);  // attempts at 0 and 0.08 s; refused before the third at 0.24 s
}

// The waits double from 80 ms and are capped: 80, 160, 320, then 600 instead of 640. That puts the
// attempts at 0, 80, 240, 560 and 1160 ms and every 600 ms from there. The one at 14960 ms is
// still inside the limit and is followed by a last full wait, so the answer comes at 15560 ms.
TEST_F(ArrangerTest, RetriesWithGrowingWaitsUntilFifteenSeconds) {
  system->addWindow(7, kEditor, {100, 100, 800, 600}).minimized = true;  // never movable
  system->focused[kEditor] = 7;
  std::vector<Duration> attempts;
  const auto start = main->now();
  system->onCall = [&](const std::string& call, WindowID) {
    // The application is looked up once in each attempt, so these calls mark the attempts' times.
    if (call == "application") attempts.push_back(main->now() - start);
  };
  auto selected = select(running(kEditor));
  runFor(20s);
  ASSERT_TRUE(selected->result);
  EXPECT_EQ(*selected->result, QuickStatusCode::workspaceNoMovableWindows);
  ASSERT_GE(attempts.size(), 5u);
  EXPECT_EQ(attempts[0], 0ms);
  EXPECT_EQ(attempts[1], 80ms);
  EXPECT_EQ(attempts[2], 240ms);
  EXPECT_EQ(attempts[3], 560ms);
  EXPECT_EQ(attempts[4], 1160ms);
  for (std::size_t i = 5; i < attempts.size(); ++i) EXPECT_EQ(attempts[i] - attempts[i - 1], 600ms);
  EXPECT_EQ(attempts.back(), 14960ms);
  EXPECT_EQ(selected->after, 15560ms);  // the deadline is seen after the sleep that passes it
}

// Unlike the cases that answer at once, each of these obstacles can go away by itself. After 2 s
// the selection must still be open. The next attempt is at most 600 ms off, so the further second
// is enough for it to succeed once the obstacle is removed.
TEST_F(ArrangerTest, RetriesWhileTheWindowIsNotReady) {
  struct Case {
    const char* name;
    std::function<void(ArrangerTest&)> block;
    std::function<void(ArrangerTest&)> unblock;
  };
  const Case cases[] = {
      {"minimized", [](ArrangerTest& t) { t.system->windows[7].minimized = true; },
       [](ArrangerTest& t) { t.system->windows[7].minimized = false; }},
      {"hidden", [](ArrangerTest& t) { t.system->apps[1].hidden = true; },
       [](ArrangerTest& t) { t.system->apps[1].hidden = false; }},
      {"still launching", [](ArrangerTest& t) { t.system->apps[1].launched = false; },
       [](ArrangerTest& t) { t.system->apps[1].launched = true; }},
      {"no window yet", [](ArrangerTest& t) { t.system->focused.clear(); },
       [](ArrangerTest& t) { t.system->focused[kEditor] = 7; }},
      {"centre on no display", [](ArrangerTest& t) { t.system->windows[7].frame.x = -1000; },
       [](ArrangerTest& t) { t.system->windows[7].frame.x = 100; }},
      {"the window manager puts it back", [](ArrangerTest& t) { t.system->placePosition = [](auto&, auto) {}; },
       [](ArrangerTest& t) { t.system->placePosition = nullptr; }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    system->windows.clear();
    system->addWindow(7, kEditor, {100, 100, 800, 600});
    system->focused[kEditor] = 7;
    test.block(*this);
    auto selected = select(running(kEditor));
    runFor(2s);
    EXPECT_FALSE(selected->result);
    test.unblock(*this);
    runFor(1s);
    ASSERT_TRUE(selected->result);
    EXPECT_EQ(*selected->result, std::nullopt);
    EXPECT_GE(system->windows[7].frame.minX(), 1920);
    // Brings the window home and drops its record, so that the next case starts with none.
    restore();
  }
}

// A dock entry names an application and not a process, so it can be chosen before anything runs.
// The lookup is repeated in each attempt, and the first one after the start finds the new process;
// that attempt falls within the last second.
TEST_F(ArrangerTest, ADockSelectionIsPickedUpOnceItsApplicationRuns) {
  system->apps.erase(system->apps.begin() + 1);  // the editor is not running yet
  auto selected = select(dock("editor.desktop"));
  runFor(3s);
  EXPECT_FALSE(selected->result);
  system->addApplication(kEditor, "Editor", "editor.desktop");
  system->addWindow(7, kEditor, {100, 100, 800, 600});
  system->focused[kEditor] = 7;
  runFor(1s);
  ASSERT_TRUE(selected->result);
  EXPECT_EQ(*selected->result, std::nullopt);
  EXPECT_GE(system->windows[7].frame.minX(), 1920);
}

// Two processes share one identifier and both have a window in the same place, so only the active
// flag can decide. The other instance's window must not move.
TEST_F(ArrangerTest, ADockSelectionTakesTheActiveInstance) {
  system->addApplication(201, "Editor", "editor.desktop").active = true;
  system->addWindow(7, kEditor, {100, 100, 800, 600});
  system->addWindow(8, 201, {100, 100, 800, 600});
  system->focused = {{kEditor, 7}, {201, 8}};
  select(dock("editor.desktop"));
  settle();
  EXPECT_EQ(system->frameOf(7), rect(100, 100, 800, 600));
  EXPECT_GE(system->windows[8].frame.minX(), 1920);
}

// Neither instance is active, so there is no telling which one was meant. The attempts go on in
// case that changes, and after the limit the answer is the usual status, with no window touched.
TEST_F(ArrangerTest, ADockSelectionWithTwoInactiveInstancesGivesUpAfterFifteenSeconds) {
  system->addApplication(201, "Editor", "editor.desktop");
  system->addWindow(7, kEditor, {100, 100, 800, 600});
  system->focused[kEditor] = 7;
  auto selected = select(dock("editor.desktop"));
  runFor(16s);
  ASSERT_TRUE(selected->result);
  EXPECT_EQ(*selected->result, QuickStatusCode::workspaceNoMovableWindows);
  EXPECT_THAT(system->changes, IsEmpty());
}

// The restore comes at 100 ms, between the attempts at 80 and 240 ms. It does not cut the wait
// short: the selection notices it when the next attempt is due and ends there.
TEST_F(ArrangerTest, ARestoreDuringTheWaitEndsTheSelectionWithoutAStatus) {
  system->addWindow(7, kEditor, {100, 100, 800, 600}).minimized = true;
  system->focused[kEditor] = 7;
  auto selected = select(running(kEditor));
  runFor(100ms);
  onMain([&] { arranger->restoreMovedWindows(kWorkspace, [] {}); });
  runFor(1s);
  ASSERT_TRUE(selected->result);
  EXPECT_EQ(*selected->result, std::nullopt);
  EXPECT_EQ(selected->after, 240ms);
}

// At 15300 ms the last attempt, at 14960 ms, has failed and only the wait until 15560 ms remains.
// The newer restore has to be checked before the time limit, or the user would see an error for a
// move they had already taken back.
TEST_F(ArrangerTest, ARestoreInTheLastWaitEndsTheSelectionWithoutAStatus) {
  system->addWindow(7, kEditor, {100, 100, 800, 600}).minimized = true;
  system->focused[kEditor] = 7;
  auto selected = select(running(kEditor));
  runFor(15300ms);
  EXPECT_FALSE(selected->result);
  onMain([&] { arranger->restoreMovedWindows(kWorkspace, [] {}); });
  runFor(1s);
  ASSERT_TRUE(selected->result);
  EXPECT_EQ(*selected->result, std::nullopt);
  EXPECT_EQ(selected->after, 15560ms);
}

// The attempt is already waiting in the window queue when the restore is asked for. It must look
// for a newer restore before it touches the window, as the placements of a desktop move do.
TEST_F(ArrangerTest, ARestoreQueuedBeforeThePlacementLeavesTheWindowAlone) {
  system->addWindow(7, kEditor, {100, 100, 800, 600});
  system->focused[kEditor] = 7;
  auto selected = select(running(kEditor));
  queue->runUntilIdle();  // the trust check
  main->runUntilIdle();   // the first attempt is queued
  onMain([&] { arranger->restoreMovedWindows(kWorkspace, [] {}); });
  settle();
  ASSERT_TRUE(selected->result);
  EXPECT_EQ(*selected->result, std::nullopt);
  EXPECT_THAT(system->changes, IsEmpty());
}

// ---- full-screen windows ----

class FullScreenTest : public ArrangerTest {
 protected:
  // The window covers the whole screen, panel included, and holds the frame it takes on leaving
  // full screen. That windowed frame, not the full-screen one, is what a restore has to come back
  // to.
  FullScreenTest() {
    FakeWindow& window = system->addWindow(7, kEditor, {0, 0, 1920, 1080});
    window.fullScreen = true;
    window.windowedFrame = Rect{300, 200, 900, 700};
    system->focused[kEditor] = 7;
  }
};

// In full screen the window cannot be placed, so it leaves that state first and is placed once its
// frame has settled. It was 900 by 700 when windowed but takes the whole workspace, as it filled
// the screen before. The record remembers both the windowed frame and the full screen, and the
// restore gives back both.
TEST_F(FullScreenTest, LeavesFullScreenFillsTheWorkspaceIsRaisedAndComesBackInFullScreen) {
  auto selected = select(running(kEditor));
  settle();
  ASSERT_TRUE(selected->result);
  EXPECT_EQ(*selected->result, std::nullopt);
  EXPECT_EQ(system->frameOf(7), kWorkspaceArea);
  EXPECT_THAT(system->takeChanges(), ElementsAre("fullscreen 7 0", "position 7 1920,0", "size 7 1280x800",
                                                 "position 7 1920,0", "raise 7"));
  EXPECT_EQ(arranger->count(), 1);

  restore();
  EXPECT_EQ(system->frameOf(7), rect(300, 200, 900, 700));  // its settled windowed frame
  EXPECT_TRUE(system->windows[7].fullScreen);
  EXPECT_EQ(arranger->count(), 0);
}

// It cannot be stretched over the workspace, so the usual rule for relative places applies: 300 /
// 1020 of the free 380 points is 111.8, giving x = 2032, and 170 / 350 of the free 100 is 48.6,
// giving y = 49.
TEST_F(FullScreenTest, AFixedSizeWindowKeepsItsSizeAndRelativePlace) {
  system->windows[7].resizable = false;
  select(running(kEditor));
  settle();
  EXPECT_EQ(system->frameOf(7), rect(2032, 49, 900, 700));
}

// A window in full screen cannot be sent home as it is. The restore has to take it out first, move
// it to the recorded frame and only then put it into full screen again on its own display.
TEST_F(FullScreenTest, ARestoreLeavesFullScreenAgainIfItWasReentered) {
  select(running(kEditor));
  settle();
  system->windows[7].fullScreen = true;  // the user put it back into full screen on the workspace
  system->windows[7].windowedFrame = system->windows[7].frame;
  system->takeChanges();
  restore();
  EXPECT_EQ(system->frameOf(7), rect(300, 200, 900, 700));
  EXPECT_TRUE(system->windows[7].fullScreen);
  EXPECT_EQ(system->takeChanges().front(), "fullscreen 7 0");
}

// Being back at the right place is only half of the restore for such a window. As long as full
// screen is refused it stays on record, and a later restore tries that part again.
TEST_F(FullScreenTest, KeepsCountingUntilFullScreenIsBack) {
  select(running(kEditor));
  settle();
  system->windows[7].entersFullScreen = false;
  // The earlier move may have slept while the window settled, so only the sleeps added from here
  // on are counted.
  const auto slept = clock.sleeps.size();
  restore();
  EXPECT_EQ(system->frameOf(7), rect(300, 200, 900, 700));
  EXPECT_EQ(arranger->count(), 1);  // home, but not in full screen yet
  EXPECT_EQ(clock.sleeps.size() - slept, 36u);  // 3 attempts of 12 polls
  EXPECT_EQ(clock.sleeps.back(), 75ms);
  system->windows[7].entersFullScreen = true;
  restore();
  EXPECT_EQ(arranger->count(), 0);
  EXPECT_TRUE(system->windows[7].fullScreen);
}

// There is nothing left to bring home or to put into full screen, so no further restore should be
// waiting for it.
TEST_F(FullScreenTest, AGoneWindowStopsCounting) {
  select(running(kEditor));
  settle();
  system->windows.erase(7);
  restore();
  EXPECT_EQ(arranger->count(), 0);
}

// The frame shifts at each look once the window is out of full screen, so there is no settled
// frame to record. Without one it could not be brought back later, so it is not moved at all: it
// returns to full screen and nothing is kept.
TEST_F(FullScreenTest, AnExitThatDoesNotSettleGoesBackToFullScreen) {
  system->onCall = [&](const std::string& call, WindowID) {
    if (call == "state" && !system->windows[7].fullScreen) system->windows[7].frame.x += 1;
  };
  auto selected = select(running(kEditor));
  settle();
  ASSERT_TRUE(selected->result);
  EXPECT_EQ(*selected->result, QuickStatusCode::workspaceNoMovableWindows);
  EXPECT_TRUE(system->windows[7].fullScreen);
  EXPECT_EQ(arranger->count(), 0);
  EXPECT_THAT(system->changes, ElementsAre("fullscreen 7 0", "fullscreen 7 1"));
}

// The window stays in full screen because the change itself is refused. That ends the selection
// with a status, and no record is made for a window that did not move.
TEST_F(FullScreenTest, AnExitThatFailsGivesNoMovableWindows) {
  system->windows[7].refusesFullScreenChange = true;
  auto selected = select(running(kEditor));
  settle();
  ASSERT_TRUE(selected->result);
  EXPECT_EQ(*selected->result, QuickStatusCode::workspaceNoMovableWindows);
  EXPECT_EQ(arranger->count(), 0);
}

// The window accepts positions left of x = 1920 only, so it can be sent home but does not reach
// the workspace. The whole move is undone, full screen included, and the window is not raised.
TEST_F(FullScreenTest, AWindowThatDoesNotArriveIsSentBackInFullScreen) {
  system->placePosition = [](FakeWindow& window, control::Point origin) {
    if (origin.x < 1920) {  // refuses the workspace
      window.frame.x = origin.x;
      window.frame.y = origin.y;
    }
  };
  auto selected = select(running(kEditor));
  settle();
  ASSERT_TRUE(selected->result);
  EXPECT_EQ(*selected->result, QuickStatusCode::workspaceNoMovableWindows);
  EXPECT_TRUE(system->windows[7].fullScreen);
  EXPECT_EQ(arranger->count(), 0);
  EXPECT_THAT(system->changes, ::testing::Not(::testing::Contains("raise 7")));
}

// The window manager carries the moves out a moment after they were asked: the window is looked at again
// rather than sent home (where it still was) and back into full screen with the moves still on their way.
TEST_F(FullScreenTest, MovesTheWindowManagerCarriesOutLateLandWithTheirRecord) {
  system->deferPlacement = true;
  int looks = 0;
  system->onCall = [&](const std::string& call, WindowID) {
    // The requests are held until the third read of the frame, so the arranger's earlier look
    // finds the window still in its old place.
    if (call == "frame" && ++looks == 3) system->placePending();
  };
  auto selected = select(running(kEditor));
  settle();
  ASSERT_TRUE(selected->result);
  EXPECT_EQ(*selected->result, std::nullopt);
  EXPECT_EQ(system->frameOf(7), kWorkspaceArea);
  EXPECT_EQ(arranger->count(), 1);
  EXPECT_EQ(system->takeChanges().back(), "raise 7");

  // From here on requests take effect at once, so the restore is checked without the delay.
  system->onCall = nullptr;
  system->deferPlacement = false;
  restore();
  EXPECT_EQ(system->frameOf(7), rect(300, 200, 900, 700));
  EXPECT_TRUE(system->windows[7].fullScreen);
  EXPECT_EQ(arranger->count(), 0);
}

// ---- fitting the front window ----

class FitTest : public ArrangerTest {
 public:
  // Window 7 is focused in the front application and is the one a fit applies to. Window 8 belongs
  // to the same application, for tests in which the focus changes.
  FitTest() {
    system->frontmost = kEditor;
    system->addWindow(7, kEditor, {100, 100, 1000, 700});
    system->addWindow(8, kEditor, {200, 200, 600, 500});
    system->focused[kEditor] = 7;
  }
  WindowFitResult fit(double width, double height, const Rect& bounds = kScreenBounds) {
    std::optional<WindowFitResult> result;
    onMain([&] { arranger->fit(width, height, bounds, [&](WindowFitResult answer) { result = std::move(answer); }); });
    settle();
    EXPECT_TRUE(result) << "the fit did not answer";
    // Stands in for a missing answer, which has been reported already, and equals none of the
    // results that tests expect.
    return result.value_or(failed("no answer"));
  }
  static WindowFitResult fitted(Rect frame, std::string app = "Editor") {
    return {WindowFitResult::Fitted{frame, std::move(app)}};
  }
  static WindowFitResult failed(std::string message) { return {WindowFitResult::Failed{std::move(message)}}; }
  std::optional<Rect> fittedFrame() {
    // As with a selection's answer, the outer optional only says that the read came back; the
    // inner one is empty when no fitted window can be read.
    std::optional<std::optional<Rect>> frame;
    onMain([&] { arranger->fittedWindowFrame([&](std::optional<Rect> answer) { frame = answer; }); });
    settle();
    EXPECT_TRUE(frame) << "the read did not answer";
    return frame.value_or(std::nullopt);
  }
  void restoreFit() {
    onMain([&] { arranger->restoreFittedWindow(); });
    settle();
  }
};

// The size is scaled down, never up, until it fits the visible area, then rounded and centred. For
// 1920 by 2100 the height decides: 1050 / 2100 halves both sides to 960 by 1050. For 391.5 by
// 100.5 the size becomes 392 by 101, and y = 30 + 949 / 2 = 504.5 rounds to 505. Bounds that
// belong to no display are used as the area themselves.
TEST_F(FitTest, ScalesDownToTheVisibleAreaAndCentres) {
  struct Case {
    const char* name;
    double width, height;
    Rect bounds;
    Rect expected;
  };
  const Case cases[] = {
      {"smaller than the area: that size, centred", 390, 844, kScreenBounds, {765, 133, 390, 844}},
      {"as wide and twice as high: half of each", 1920, 2100, kScreenBounds, {480, 30, 960, 1050}},
      {"wider than the area: scaled by width", 3840, 1000, kScreenBounds, {0, 305, 1920, 500}},
      {"rounded halves away from zero", 391.5, 100.5, kScreenBounds, {764, 505, 392, 101}},
      {"bounds of no display: the bounds themselves", 400, 400, {5000, 0, 1000, 800}, {5300, 200, 400, 400}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(fit(test.width, test.height, test.bounds), fitted(test.expected));
    EXPECT_EQ(fittedFrame(), test.expected);
  }
  // One undo after five fits in a row must reach the frame from before the first, not the one from
  // before the last.
  restoreFit();
  EXPECT_EQ(system->frameOf(7), rect(100, 100, 1000, 700));
}

// The undo sends the same three steps as the fit. It also uses up what was remembered, so a second
// undo changes nothing.
TEST_F(FitTest, SetsPositionSizeAndPositionAgain) {
  fit(390, 844);
  EXPECT_THAT(system->takeChanges(), ElementsAre("position 7 765,133", "size 7 390x844", "position 7 765,133"));
  restoreFit();
  EXPECT_THAT(system->takeChanges(), ElementsAre("position 7 100,100", "size 7 1000x700", "position 7 100,100"));
  restoreFit();  // nothing remembered any more
  EXPECT_THAT(system->changes, IsEmpty());
  EXPECT_EQ(fittedFrame(), std::nullopt);
}

// The window manager gets to the fit a moment later: the answer waits for it, and gives the frame it gave.
TEST_F(FitTest, AnswersWithTheFrameOnceTheWindowManagerHasPlacedTheWindow) {
  system->deferPlacement = true;
  int looks = 0;
  system->onCall = [&](const std::string& call, WindowID) {
    if (call == "frame" && ++looks == 4) system->placePending();  // the read before the fit, then three looks
  };
  const auto start = clock.now;
  EXPECT_EQ(fit(390, 844), fitted({765, 133, 390, 844}));
  // The first look after the request comes without a wait, and two polls lie between it and the
  // third, at which the window is in place.
  EXPECT_EQ(clock.now - start, 2 * WorkspaceWindowRestorations::kPlacementPoll);
}

// The request is held for good, so the wait runs out. The answer still counts as a fit but carries
// the frame the window really has, so the caller must not take the requested size for granted.
TEST_F(FitTest, AWindowThatNeverTakesTheFitIsReportedWhereItIsAfterASecond) {
  system->deferPlacement = true;
  const auto start = clock.now;
  EXPECT_EQ(fit(390, 844), fitted({100, 100, 1000, 700}));
  EXPECT_EQ(clock.now - start, WorkspaceWindowRestorations::kPlacementWait);
}

// Fits and undos asked one right after another, with a window manager that gets to each request after the
// arranger has looked twice: each fit must wait for the undo before it to have landed, or it would remember
// a fitted frame as the one to come back to.
TEST_F(FitTest, QuickFitsAndUndosEndWithTheWindowWhereItWas) {
  system->deferPlacement = true;
  int looks = 0;
  system->onCall = [&](const std::string& call, WindowID) {
    // The count runs on across all requests, so held changes land at varying points within the
    // fits and undos.
    if (call == "frame" && ++looks % 3 == 0) system->placePending();
  };
  for (int pair = 0; pair < 5; ++pair) {
    onMain([&] {
      // The size differs in each round, so a frame remembered by mistake from any of them would
      // show up as a wrong frame at the end.
      arranger->fit(390 + 10 * pair, 844, kScreenBounds, [](WindowFitResult) {});
      arranger->restoreFittedWindow();
    });
  }
  settle();
  // Lets through anything still held back, in case the last undo was asked for but not yet carried
  // out.
  system->placePending();
  EXPECT_EQ(system->frameOf(7), rect(100, 100, 1000, 700));
}

// One window at most is remembered as fitted. Before the second takes its place the first goes
// back to its own frame, as nothing would remember that frame afterwards.
TEST_F(FitTest, FittingAnotherWindowPutsTheFirstBack) {
  fit(390, 844);
  system->focused[kEditor] = 8;
  fit(390, 844);
  EXPECT_EQ(system->frameOf(7), rect(100, 100, 1000, 700));
  restoreFit();
  EXPECT_EQ(system->frameOf(8), rect(200, 200, 600, 500));
}

// The second fit finds the window already fitted and must not take that frame for the original, or
// the undo would stop at 390 by 844.
TEST_F(FitTest, FittingTwiceKeepsTheFirstOriginal) {
  fit(390, 844);
  fit(600, 400);
  restoreFit();
  EXPECT_EQ(system->frameOf(7), rect(100, 100, 1000, 700));
}

// Window 8 is fitted in its place. The expected frame depends on the requested size only, so the
// check that window 7 did not move shows which one was chosen.
TEST_F(FitTest, UsesTheMainWindowWithoutAFocusedOne) {
  system->focused.clear();
  system->main[kEditor] = 8;
  EXPECT_EQ(fit(390, 844), fitted({765, 133, 390, 844}));
  EXPECT_EQ(system->frameOf(7), rect(100, 100, 1000, 700));
}

// Each case starts with window 7 fitted and the focus on window 8, then makes a fit of window 8
// impossible. The refusal must come before anything is changed: window 7 keeps its fit and can
// still be undone. An application without a name is called "Uygulama" in the message.
TEST_F(FitTest, RefusalsSayWhyAndLeaveTheFitAlone) {
  struct Case {
    const char* name;
    std::function<void(FitTest&)> arrange;
    std::string text;
  };
  const Case cases[] = {
      {"not trusted", [](FitTest& t) { t.system->isTrusted = false; },
       "Mac'te Erişilebilirlik izni yok; pencere boyutlandırılamaz."},
      {"no front application", [](FitTest& t) { t.system->frontmost.reset(); }, "Mac'te önde bir uygulama yok."},
      {"our own window in front", [](FitTest& t) { t.system->frontmost = kOwnPid; },
       "Önde Velorine Tandrel var. Önce Mac'te başka bir uygulamaya geç."},
      {"no window", [](FitTest& t) { t.system->focused.clear(); }, "Editor uygulamasının açık bir penceresi yok."},
      {"full screen", [](FitTest& t) { t.system->windows[8].fullScreen = true; },
       "Editor tam ekranda. Önce tam ekrandan çık."},
      {"fixed size", [](FitTest& t) { t.system->windows[8].resizable = false; },
       "Editor penceresinin boyutu değiştirilemiyor."},
      {"size unreadable", [](FitTest& t) { t.system->windows[8].resizable.reset(); },
       "Editor penceresinin boyutu değiştirilemiyor."},
      {"frame unreadable", [](FitTest& t) { t.system->windows[8].unreadable = true; },
       "Editor penceresinin boyutu değiştirilemiyor."},
      {"no name", [](FitTest& t) {
         t.system->apps[1].name.reset();
         t.system->focused.clear();
       },
       "Uygulama uygulamasının açık bir penceresi yok."},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    system->focused[kEditor] = 7;
    ASSERT_EQ(fit(390, 844), fitted({765, 133, 390, 844}));
    system->focused[kEditor] = 8;
    system->takeChanges();
    test.arrange(*this);
    EXPECT_EQ(fit(390, 844), failed(test.text));
    EXPECT_THAT(system->changes, IsEmpty());
    EXPECT_EQ(fittedFrame(), rect(765, 133, 390, 844));  // window 7 is still the fitted one
    // Runs while the case is still in force, so the undo may not depend on the conditions that a
    // new fit needs.
    restoreFit();
    EXPECT_EQ(system->frameOf(7), rect(100, 100, 1000, 700));
    // Undo the case.
    system->isTrusted = true;
    system->frontmost = kEditor;
    system->apps[1].name = "Editor";
    // A fresh window replaces the old one, which undoes the full-screen, fixed-size and unreadable
    // cases all at once.
    system->windows[8] = FakeWindow{.pid = kEditor, .frame = {200, 200, 600, 500}};
  }
}

// Our own process has a focused window here, so it is the owner that leads to the refusal and not
// a missing window.
TEST_F(FitTest, OwnWindowInFrontRemembersNothing) {
  system->frontmost = kOwnPid;
  system->focused[kOwnPid] = 7;
  EXPECT_EQ(fit(390, 844), failed("Önde Velorine Tandrel var. Önce Mac'te başka bir uygulamaya geç."));
  EXPECT_EQ(fittedFrame(), std::nullopt);
  EXPECT_THAT(system->changes, IsEmpty());
}

// The second of the fit's two position calls is followed by frame reads that fail. The fit can
// then not say what it achieved, so it puts the window back itself, reports the failure and
// remembers nothing. The third position call is the first step of that way back.
TEST_F(FitTest, AFrameThatCannotBeReadBackPutsTheWindowBack) {
  // Unreadable right after the fit's three sets, readable again for the restore.
  int positions = 0;
  system->onCall = [&](const std::string& call, WindowID window) {
    if (call == "setPosition" && ++positions == 3) system->windows[window].unreadable = false;
    if (call == "frame" && positions == 2) system->windows[window].unreadable = true;
  };
  system->apps[1].name.reset();
  EXPECT_EQ(fit(390, 844), failed("Uygulama penceresi boyutlandırılamadı."));
  system->onCall = nullptr;
  EXPECT_EQ(system->frameOf(7), rect(100, 100, 1000, 700));
  EXPECT_EQ(fittedFrame(), std::nullopt);
}

// A closed window cannot be put back, so the undo sends no change and only drops what was
// remembered.
TEST_F(FitTest, AClosedFittedWindowHasNoFrameAndIsOnlyForgotten) {
  fit(390, 844);
  system->windows.erase(7);
  system->takeChanges();
  EXPECT_EQ(fittedFrame(), std::nullopt);
  restoreFit();
  EXPECT_THAT(system->changes, IsEmpty());
}

// Fitted and moved windows are remembered separately. Bringing moved windows home leaves the fit
// alone, and a fit does not add to the count.
TEST_F(FitTest, TheFitIsNoMovedWindow) {
  fit(390, 844);
  restore();
  EXPECT_EQ(arranger->count(), 0);
  EXPECT_EQ(fittedFrame(), rect(765, 133, 390, 844));
}

// ---- on real threads ----

TEST(ArrangerThreadsTest, MovesAndRestoresOnARealWindowQueue) {
  auto system = std::make_shared<FakeWindowSystem>();
  system->addDisplay(kScreen, kScreenBounds, kScreenArea);
  system->addDisplay(kWorkspace, kWorkspaceArea);
  system->primary = kScreen;
  system->addApplication(kEditor);
  // The windows are 100 points apart, far more than the matching tolerance, so each listed entry
  // fits exactly one of them.
  for (WindowID id = 1; id <= 6; ++id) system->addWindow(id, kEditor, {100.0 * id, 100, 400, 300});
  const auto desktop = system->desktopWindows().value();
  system->addWindow(7, kEditor, {100, 500, 400, 300});  // in front, opened after the list was read
  system->focused[kEditor] = 7;
  system->frontmost = kEditor;
  auto mainQueue = std::make_shared<base::SerialQueue>("test.main");
  auto windowQueue = std::make_shared<base::SerialQueue>("dev.velorine.workspace-windows");
  AccessibilityWindowArranger::Environment environment;
  environment.windows = system;
  environment.main = mainQueue;
  environment.windowQueue = windowQueue;
  // The check for ended processes and the waits are left at their defaults, so waiting takes real
  // time in this test.
  environment.screenLocked = [] { return false; };
  environment.ownProcess = kOwnPid;
  auto arranger = std::make_unique<AccessibilityWindowArranger>(std::move(environment));

  std::promise<int> moved;
  std::promise<void> restored;
  mainQueue->sync([&] {
    arranger->moveDesktopWindows(desktop, kWorkspace, [] { return true; }, [&](int count) { moved.set_value(count); });
  });
  int counted = 0;
  // The count is read while the window queue may be changing it, and outside the main queue, so it
  // has to be safe to call from any thread. The values seen depend on timing; only the upper limit
  // is certain.
  for (int i = 0; i < 100; ++i) counted = std::max(counted, arranger->count());  // read from another thread
  EXPECT_EQ(moved.get_future().get(), 6);
  EXPECT_LE(counted, 6);
  std::promise<std::optional<QuickStatusCode>> selected;
  mainQueue->sync([&] {
    arranger->moveSelectedWindow(running(kEditor, 6), kWorkspace, [] { return true; },
                                 [&](auto code) { selected.set_value(code); });
  });
  EXPECT_EQ(selected.get_future().get(), std::nullopt);  // already there
  std::promise<WindowFitResult> fit;
  mainQueue->sync([&] {
    arranger->fit(390, 844, kScreenBounds, [&](WindowFitResult result) { fit.set_value(std::move(result)); });
    // Asked for in the same turn as the fit and therefore queued behind it. Waiting for the fit's
    // answer alone does not mean that the windows are home yet.
    arranger->restoreMovedWindows(kWorkspace, [&] { restored.set_value(); });
  });
  EXPECT_EQ(fit.get_future().get(), (WindowFitResult{WindowFitResult::Fitted{{765, 133, 390, 844}, "Editor"}}));
  // Once the queued work has run, the windows are home; the completion follows on the main queue.
  arranger->finishQueuedWork();
  EXPECT_EQ(arranger->count(), 0);
  EXPECT_EQ(system->frameOf(3), rect(300, 100, 400, 300));
  restored.get_future().get();
  std::promise<std::optional<std::vector<DesktopWindow>>> listed;
  mainQueue->sync([&] { arranger->listDesktopWindows([&](auto list) { listed.set_value(std::move(list)); }); });
  const auto list = listed.get_future().get();
  ASSERT_TRUE(list);
  // The six windows that were moved and came back, and the one opened later.
  EXPECT_EQ(list->size(), 7u);
  mainQueue->sync([&] { arranger->restoreFittedWindow(); });
  arranger->finishQueuedWork();
  // Compared again after the fit has been undone, to show that undoing it left the restored
  // windows where they were.
  for (WindowID id = 1; id <= 6; ++id) EXPECT_EQ(system->frameOf(id), rect(100.0 * id, 100, 400, 300));
  EXPECT_EQ(system->frameOf(7), rect(100, 500, 400, 300));
  // Destroyed on the main queue, where its requests were made, so no completion can be running
  // there at the same moment.
  mainQueue->sync([&] { arranger.reset(); });
}

}  // namespace
}  // namespace velorine::workspace
