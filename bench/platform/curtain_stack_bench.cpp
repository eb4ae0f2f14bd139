// How soon the room sees black again when a pop-up of another client is mapped over the privacy curtain:
// a 1920x1080 Xvfb, a stand-in for the curtain's window (override-redirect, over the whole screen, without a
// background and never painted, as Qt's are while the GUI thread is busy) kept on top by the curtain stack,
// and a 300x200 red override-redirect window mapped over it, one at a time (spaced past the raise budget)
// and then in bursts. Per pop-up: from sending its map to a pixel in its middle read back black (median, 99th
// percentile, worst); per burst: to the last of them read back black, and the raises it took.
// Usage: curtain_stack_bench [--count N]

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/xcb_connection.h"
#include "platform/x11_input/x11_curtain_stack.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using velorine::platform::X11CurtainStack;
using velorine::platform::x11::XcbConnection;
using Clock = std::chrono::steady_clock;

constexpr int kPopupWidth = 300;
constexpr int kPopupHeight = 200;
constexpr int kBurst = 20;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5))];
}

bool blackAt(XcbConnection& x, int px, int py) {
  xcb_connection_t* c = x.get();
  auto* image = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), static_cast<std::int16_t>(px),
                                                     static_cast<std::int16_t>(py), 1, 1, 0xFFFFFFFF),
                                    nullptr);
  if (image == nullptr) return false;
  const std::uint8_t* p = xcb_get_image_data(image);
  const bool black = (p[0] | p[1] | p[2]) == 0;
  std::free(image);
  return black;
}

void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

xcb_window_t createWindow(XcbConnection& x, int px, int py, int width, int height, std::uint32_t background) {
  xcb_connection_t* c = x.get();
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {background, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x.root(), static_cast<std::int16_t>(px), static_cast<std::int16_t>(py),
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    (background == XCB_BACK_PIXMAP_NONE ? XCB_CW_BACK_PIXMAP : XCB_CW_BACK_PIXEL) | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  return window;
}

// Maps the pop-ups and times until the middle of each reads black; the last time in milliseconds, or a
// negative value when one was still showing after 5 s.
double mapAndWait(XcbConnection& other, XcbConnection& room, const std::vector<std::pair<xcb_window_t, int>>& popups) {
  const auto start = Clock::now();
  for (const auto& [window, px] : popups) xcb_map_window(other.get(), window);
  // The server has mapped them before the room reads the screen.
  sync(other.get());
  for (const auto& [window, px] : popups) {
    while (!blackAt(room, px + kPopupWidth / 2, 100 + kPopupHeight / 2)) {
      if (Clock::now() - start > 5s) return -1;
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = 50;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
  }
  std::string whyNot;
  auto xvfb = velorine::testing::Xvfb::start(whyNot);
  if (!xvfb) {
    std::fprintf(stderr, "no Xvfb: %s\n", whyNot.c_str());
    return 1;
  }
  auto ours = XcbConnection::open(xvfb->display());
  auto other = XcbConnection::open(xvfb->display());
  auto room = XcbConnection::open(xvfb->display());
  auto stack = X11CurtainStack::open(xvfb->display());
  if (!ours || !other || !room || !stack) {
    std::fprintf(stderr, "cannot connect to %s\n", xvfb->display().c_str());
    return 1;
  }
  auto& x = **ours;
  const xcb_window_t curtain = createWindow(x, 0, 0, 1920, 1080, XCB_BACK_PIXMAP_NONE);
  // Black to begin with, as the curtain's owner paints it once.
  const std::uint32_t black = x.screen().black_pixel;
  xcb_change_window_attributes(x.get(), curtain, XCB_CW_BACK_PIXEL, &black);
  xcb_map_window(x.get(), curtain);
  sync(x.get());
  (*stack)->keep({curtain});

  std::printf("1920x1080 Xvfb %s, a never-painted curtain window kept on top, 300x200 pop-ups of another client, "
              "on %u hardware threads\n\n",
              xvfb->display().c_str(), std::thread::hardware_concurrency());

  auto& o = **other;
  const std::uint32_t red = 0xFF0000;
  std::vector<double> single;
  for (int i = 0; i < count; ++i) {
    const xcb_window_t popup = createWindow(o, 100, 100, kPopupWidth, kPopupHeight, red);
    single.push_back(mapAndWait(o, **room, {{popup, 100}}));
    xcb_destroy_window(o.get(), popup);
    sync(o.get());
    // Past the raise budget, so that every pop-up is answered at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(X11CurtainStack::kRaiseWindow) /
                                    X11CurtainStack::kRaisesPerSecond + 10ms);
  }
  const auto missed = std::count_if(single.begin(), single.end(), [](double ms) { return ms < 0; });
  std::erase_if(single, [](double ms) { return ms < 0; });
  std::printf("%-34s %8s %8s %8s %8s\n", "map to black", "median", "p99", "worst", "missed");
  std::printf("%-34s %6.2fms %6.2fms %6.2fms %8ld\n", "one pop-up at a time", percentile(single, 0.5),
              percentile(single, 0.99), single.empty() ? 0.0 : *std::max_element(single.begin(), single.end()),
              static_cast<long>(missed));

  std::vector<double> bursts;
  std::vector<double> raises;
  for (int i = 0; i < std::max(1, count / 10); ++i) {
    std::this_thread::sleep_for(X11CurtainStack::kRaiseWindow + 10ms);
    std::vector<std::pair<xcb_window_t, int>> popups;
    for (int k = 0; k < kBurst; ++k) {
      const int px = 50 + k * 80;
      popups.emplace_back(createWindow(o, px, 100, kPopupWidth, kPopupHeight, red), px);
    }
    const auto before = (*stack)->raises();
    bursts.push_back(mapAndWait(o, **room, popups));
    sync(x.get());
    raises.push_back(static_cast<double>((*stack)->raises() - before));
    for (const auto& [window, px] : popups) xcb_destroy_window(o.get(), window);
    sync(o.get());
  }
  std::printf("%-34s %6.2fms %6.2fms %6.2fms   raises: median %.0f, most %.0f\n", "a burst of 20 mapped at once",
              percentile(bursts, 0.5), percentile(bursts, 0.99), *std::max_element(bursts.begin(), bursts.end()),
              percentile(raises, 0.5), *std::max_element(raises.begin(), raises.end()));
  std::printf("\n(one frame interval at 60 Hz: 16.67 ms)\n");
  return 0;
}
