#pragma once

// What the X11 adapter tests share: a private Xvfb with a connection of the test's own (so windows made on
// it are the program's own), and windows and xrandr steps on it.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/x11/x11_display_list.h"
#include "platform/x11/xcb_connection.h"
#include "support/xvfb.h"

namespace velorine::platform::x11 {

inline testing::Xvfb::Options smallScreen() {
  testing::Xvfb::Options options;
  options.width = 640;
  options.height = 480;
  options.maxWidth = 1280;
  options.maxHeight = 480;
  return options;
}

class X11Fixture : public ::testing::Test {
 protected:
  // Starts the server (skips or fails the test when there is none) and connects to it.
  void startServer(const testing::Xvfb::Options& options = smallScreen()) {
    VELORINE_START_XVFB_OR_SKIP(xvfb, options);
    auto connection = XcbConnection::open(xvfb->display());
    ASSERT_TRUE(connection) << connection.error().description;
    x = std::move(*connection);
  }

  // A window of this process: one that must never reach a picture.
  xcb_window_t mapOwnWindow(int left, int top, int width, int height, std::uint32_t rgb) {
    xcb_connection_t* c = x->get();
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t background = rgb;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x->root(), static_cast<std::int16_t>(left),
                      static_cast<std::int16_t>(top), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, x->screen().root_visual,
                      XCB_CW_BACK_PIXEL, &background);
    xcb_map_window(c, window);
    sync();
    return window;
  }
  void sync() { std::free(xcb_get_input_focus_reply(x->get(), xcb_get_input_focus(x->get()), nullptr)); }

  // Runs xrandr on the server; true when it succeeded.
  bool xrandr(const std::string& arguments) {
    return std::system(("xrandr -d " + xvfb->display() + " " + arguments + " >/dev/null 2>&1").c_str()) == 0;
  }

  // Grows the screen and adds a monitor "side" of 640 x 480 right of the desktop.
  void addSideMonitor() {
    ASSERT_TRUE(xrandr("--fb 1280x480"));
    ASSERT_TRUE(xrandr("--setmonitor side 640/169x480/127+640+0 none"));
  }

  std::uint32_t monitorNamed(const std::string& name) {
    auto displays = readDisplays(*x);
    if (!displays) {
      ADD_FAILURE() << displays.error().description;
      return 0;
    }
    for (const auto& display : *displays) {
      if (display.name == name) return display.id;
    }
    ADD_FAILURE() << "no monitor " << name;
    return 0;
  }

  std::unique_ptr<testing::Xvfb> xvfb;
  std::unique_ptr<XcbConnection> x;
};

}  // namespace velorine::platform::x11
