// The curtain stack on a real X server, with windows of the test standing in for the curtain's: it keeps
// them above pop-ups of other processes, black where a raise uncovers them, and does not fight another
// always-on-top client without end.

#include "platform/x11_input/x11_curtain_stack.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/x11/xcb_connection.h"
#include "support/root_image.h"
#include "support/wait_for.h"
#include "support/x11_test_window.h"
#include "support/xvfb.h"

namespace velorine::platform {
namespace {

using namespace std::chrono_literals;

class X11CurtainStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELORINE_START_XVFB_OR_SKIP(xvfb_);
    auto x = x11::XcbConnection::open(xvfb_->display());
    ASSERT_TRUE(x) << x.error().description;
    x_ = std::move(x).value();
    auto stack = X11CurtainStack::open(xvfb_->display());
    ASSERT_TRUE(stack) << stack.error().description;
    stack_ = std::move(stack).value();
  }

  // Creates and maps `window` as the curtain's windows are: override-redirect over the whole screen, and,
  // as Qt makes them, without a background (an exposure leaves what was there until the owner paints; this
  // one never does).
  void mapStandIn(xcb_window_t window) {
    xcb_connection_t* c = x_->get();
    const std::uint32_t values[] = {XCB_BACK_PIXMAP_NONE, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x_->root(), 0, 0, x_->screen().width_in_pixels,
                      x_->screen().height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  xcb_window_t topmost() {
    xcb_connection_t* c = x_->get();
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, x_->root()), nullptr);
    if (tree == nullptr) return XCB_NONE;
    const int count = xcb_query_tree_children_length(tree);
    const xcb_window_t top = count > 0 ? xcb_query_tree_children(tree)[count - 1] : XCB_NONE;
    std::free(tree);
    return top;
  }

  bool areaBlack(int x, int y, int width, int height) {
    return velorine::testing::rootAreaBlack(x_->get(), x_->root(), x, y, width, height);
  }

  static bool waitFor(const std::function<bool()>& done) { return velorine::testing::waitFor(10s, done, {.every = 5ms}); }

  std::unique_ptr<velorine::testing::Xvfb> xvfb_;
  std::unique_ptr<x11::XcbConnection> x_;
  std::unique_ptr<X11CurtainStack> stack_;
};

TEST_F(X11CurtainStackTest, AWindowGivenBeforeItExistsIsKeptOnTopAndBlackOnceItDoes) {
  // Qt hands the ids over before its own connection has sent the windows to the server.
  const xcb_window_t curtain = xcb_generate_id(x_->get());
  stack_->keep({curtain});
  mapStandIn(curtain);

  auto popup = velorine::testing::TestWindowProcess::open(xvfb_->display(), 200, 150, 300, 200, 0x00FF00,
                                                          {.overrideRedirect = true});
  ASSERT_TRUE(popup);
  EXPECT_TRUE(waitFor([&] { return topmost() == curtain; })) << "the pop-up stays above the curtain";
  EXPECT_TRUE(waitFor([&] { return areaBlack(200, 150, 300, 200); })) << "what the pop-up left shows";
  EXPECT_GE(stack_->raises(), 1u);
}

TEST_F(X11CurtainStackTest, AFightWithAWindowThatRaisesItselfWhenCoveredIsBounded) {
  const xcb_window_t curtain = xcb_generate_id(x_->get());
  mapStandIn(curtain);
  stack_->keep({curtain});

  // Another client that raises its window whenever something covers it, as a screen locker does.
  std::atomic<bool> stop{false};
  std::atomic<int> counterRaises{0};
  constexpr int kFighterLimit = 100;
  std::thread fighter([&, display = xvfb_->display()] {
    auto connection = x11::XcbConnection::open(display);
    if (!connection) return;
    auto& x = **connection;
    xcb_connection_t* c = x.get();
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {x.screen().white_pixel, 1, XCB_EVENT_MASK_VISIBILITY_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x.root(), 100, 100, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, window);
    x.flush();
    while (!stop && counterRaises < kFighterLimit) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        if ((event->response_type & 0x7F) == XCB_VISIBILITY_NOTIFY &&
            reinterpret_cast<xcb_visibility_notify_event_t*>(event)->state != XCB_VISIBILITY_UNOBSCURED) {
          const std::uint32_t above = XCB_STACK_MODE_ABOVE;
          xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
          ++counterRaises;
        }
        std::free(event);
      }
      x.flush();
      pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&fd, 1, 20);
    }
  });

  // Unbounded, the two would trade places a hundred times within a fraction of a second.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + 1500ms;
  while (counterRaises < kFighterLimit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  fighter.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_GE(counterRaises, 1) << "no fight took place";
  const auto allowed = static_cast<std::uint64_t>(X11CurtainStack::kRaisesPerSecond * (std::ceil(seconds) + 1));
  EXPECT_LE(stack_->raises(), allowed) << "in " << seconds << " s";
  EXPECT_LT(counterRaises, kFighterLimit);
}

}  // namespace
}  // namespace velorine::platform
