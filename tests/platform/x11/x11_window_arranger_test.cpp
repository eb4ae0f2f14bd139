// The window arranger over the X11 window system under openbox, with windows of helper processes: what the
// fake desktop cannot show, a window manager that carries moves and resizes out when it gets to them. The
// arranger runs as in the program, on a main queue and a window queue of its own; the test only waits for
// its answers, and wakes openbox only while it reads the outcome itself.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "base/serial_queue.h"
#include "platform/x11/x11_window_system.h"
#include "support/openbox.h"
#include "support/wait_for.h"
#include "support/x11_test_window.h"
#include "workspace/accessibility_window_arranger.h"
#include "x11_fixture.h"

namespace velorine::control {
void PrintTo(const Rect& rect, std::ostream* out) {
  *out << rect.width << "x" << rect.height << "+" << rect.x << "+" << rect.y;
}
}  // namespace velorine::control

namespace velorine::platform::x11 {
namespace {

using namespace std::chrono_literals;
using control::Rect;
using testing::TestWindowProcess;
using workspace::WindowFitResult;

constexpr Rect kScreen{0, 0, 640, 480};
constexpr Rect kSide{640, 0, 640, 480};

std::string describe(const std::optional<Rect>& frame) {
  if (!frame) return "none";
  return std::to_string(frame->width) + "x" + std::to_string(frame->height) + "+" + std::to_string(frame->x) + "+" +
         std::to_string(frame->y);
}

class X11WindowArrangerTest : public X11Fixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startServer());
    if (IsSkipped()) return;
    VELORINE_START_OPENBOX_OR_SKIP(openbox, xvfb->display());
    ASSERT_NO_FATAL_FAILURE(addSideMonitor());
    ASSERT_TRUE(xrandr("--output screen --primary"));
    side = monitorNamed("side");
    // openbox puts new windows on the monitor under the pointer: keep it on the desktop's own.
    xcb_warp_pointer(x->get(), XCB_NONE, x->root(), 0, 0, 0, 0, 100, 100);
    sync();
    auto opened = X11WindowSystem::open(xvfb->display());
    ASSERT_TRUE(opened) << opened.error().description;
    windows = std::shared_ptr<X11WindowSystem>(std::move(opened).value());
    workspace::AccessibilityWindowArranger::Environment environment;
    environment.windows = windows;
    environment.main = main;
    environment.windowQueue = std::make_shared<base::SerialQueue>("dev.velorine.workspace-windows");
    environment.ownProcess = ::getpid();
    arranger = std::make_unique<workspace::AccessibilityWindowArranger>(std::move(environment));
  }

  void TearDown() override {
    if (arranger) main->sync([&] { arranger.reset(); });
  }

  // Polls `done` for up to 5 s, waking openbox now and then (it may sleep on a request it has read).
  bool waitFor(const std::function<bool()>& done) { return testing::waitFor(5s, done, testing::wakingOpenbox(xvfb->display())); }

  // The window's frame once it has stayed the same for three looks in a row.
  std::optional<Rect> restingFrame(workspace::WindowID window) {
    std::optional<Rect> last;
    int same = 0;
    waitFor([&] {
      const auto now = windows->frame(window);
      same = now && now == last ? same + 1 : 0;
      last = now;
      return same >= 3;
    });
    return same >= 3 ? last : std::nullopt;
  }

  // A helper window, once the window manager lists it, has framed it and made it the active window.
  std::unique_ptr<TestWindowProcess> helper(const TestWindowProcess::Options& options = {}) {
    auto window = TestWindowProcess::open(xvfb->display(), 30, 30, 200, 150, 0x3366CC, options);
    if (!window) {
      ADD_FAILURE() << "the helper window did not come up";
      return nullptr;
    }
    const bool ready = waitFor([&] {
      return windows->application(window->pid()).has_value() && windows->frame(window->window()).has_value() &&
             windows->focusedWindow(window->pid()) == window->window() &&
             (!options.fullScreen ||
              (windows->fullScreen(window->window()) == true && windows->frame(window->window()) == kScreen));
    });
    EXPECT_TRUE(ready) << "the window manager did not take the helper";
    return window;
  }

  // Asks the arranger on the main queue and waits for its answer (the arranger's own waits are bounded).
  template <class T, class Ask>
  T answer(Ask ask) {
    std::promise<T> promise;
    auto future = promise.get_future();
    main->post([&] { ask([&](T value) { promise.set_value(std::move(value)); }); });
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready) << "the arranger did not answer";
    return future.get();
  }

  std::optional<protocol::QuickStatusCode> select(const TestWindowProcess& window) {
    const control::WorkspaceAppSelection selection{control::WorkspaceAppSelection::Running{
        {window.pid(), std::nullopt, "helper"}, control::WindowHandle{window.window()}}};
    return answer<std::optional<protocol::QuickStatusCode>>([&](auto done) {
      arranger->moveSelectedWindow(selection, side, [] { return true; }, done);
    });
  }
  void restoreMoved() {
    answer<bool>([&](auto done) { arranger->restoreMovedWindows(side, [done] { done(true); }); });
  }
  WindowFitResult fit(double width, double height) {
    return answer<WindowFitResult>([&](auto done) { arranger->fit(width, height, kScreen, done); });
  }

  std::unique_ptr<testing::Openbox> openbox;
  std::shared_ptr<X11WindowSystem> windows;
  std::shared_ptr<base::SerialQueue> main = std::make_shared<base::SerialQueue>("test.main");
  std::unique_ptr<workspace::AccessibilityWindowArranger> arranger;
  std::uint32_t side = 0;
};

// Taken out of full screen, the window is moved while openbox is still applying the way out: the arranger
// must wait for the moves to land rather than send the window home and lose its record.
TEST_F(X11WindowArrangerTest, AFullScreenWindowLandsOnTheWorkspaceWithItsRecordAndComesHomeEveryTime) {
  auto window = helper({.title = "full", .fullScreen = true});
  ASSERT_TRUE(window);
  const auto id = window->window();
  int landed = 0;
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const auto code = select(*window);
    EXPECT_EQ(code, std::nullopt) << (code ? protocol::quickStatusCodeText(*code) : "");
    EXPECT_EQ(arranger->count(), 1);
    const auto there = restingFrame(id);
    EXPECT_EQ(there, kSide) << describe(there);
    if (code == std::nullopt && arranger->count() == 1 && there == kSide) ++landed;

    restoreMoved();
    EXPECT_EQ(arranger->count(), 0);
    EXPECT_TRUE(waitFor([&] { return windows->fullScreen(id) == true && windows->frame(id) == kScreen; }))
        << "not back in full screen at home: " << describe(windows->frame(id));
    if (HasFailure()) break;
  }
  EXPECT_EQ(landed, 20);
}

// The phone is told the frame the window came to, not the one it had before openbox got to the resize.
TEST_F(X11WindowArrangerTest, AFitReportsTheFrameTheWindowManagerGaveTheWindow) {
  auto window = helper({.title = "fitted"});
  ASSERT_TRUE(window);
  int right = 0;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const double width = 300 + 11 * round;
    const double height = 200 + 13 * round;
    const Rect expected{std::round((640 - width) / 2), std::round((480 - height) / 2), width, height};
    const auto result = fit(width, height);
    const auto* fitted = std::get_if<WindowFitResult::Fitted>(&result.value);
    ASSERT_TRUE(fitted) << std::get<WindowFitResult::Failed>(result.value).message;
    EXPECT_EQ(fitted->frame, expected) << describe(fitted->frame) << " reported";
    const auto onScreen = restingFrame(window->window());
    EXPECT_EQ(onScreen, fitted->frame) << describe(onScreen) << " on the screen";
    if (fitted->frame == expected && onScreen == expected) ++right;
  }
  EXPECT_EQ(right, 15);
}

// A fit, then at once its undo, then the next fit: each fit must take the frame the window came back to
// for the one to restore, or the window ends at a fitted size.
TEST_F(X11WindowArrangerTest, QuickFitsAndUndoesEndWithTheWindowExactlyWhereItWas) {
  auto window = helper({.title = "restored"});
  ASSERT_TRUE(window);
  const auto id = window->window();
  const auto before = restingFrame(id);
  ASSERT_TRUE(before);
  for (int pair = 0; pair < 100; ++pair) {
    // A phone's size, as tall as the desktop once scaled: the restore's first move would take the window
    // past the bottom edge at that height; and a size that fits as it is.
    const auto result = fit(pair % 2 == 0 ? 389 * 1.25 : 300, pair % 2 == 0 ? 824 * 1.25 : 420);
    ASSERT_TRUE(std::holds_alternative<WindowFitResult::Fitted>(result.value)) << "pair " << pair;
    main->sync([&] { arranger->restoreFittedWindow(); });
  }
  arranger->finishQueuedWork();
  const auto after = restingFrame(id);
  EXPECT_EQ(after, before) << describe(after) << " instead of " << describe(before);
}

}  // namespace
}  // namespace velorine::platform::x11
