// A window in a process of its own, for tests and benchmarks that need a window which is not the program's:
//   velorine_test_window DISPLAY X Y WIDTH HEIGHT RRGGBB [OPTION...] [TITLE]
// maps a window of that colour (its class "velorine_test_window", "VelorineTestWindow"; its title TITLE), prints
// "ready ID" (its window id in hex), then takes one command a line on stdin and answers "ok" once the server
// has carried it out. Options, for the window manager:
//   --type=NAME            _NET_WM_WINDOW_TYPE_<NAME> (DIALOG, DOCK, UTILITY, ...)
//   --transient-for=ID     WM_TRANSIENT_FOR (an id in hex)
//   --fixed                WM_NORMAL_HINTS with the minimum and maximum size both its size
//   --fullscreen           _NET_WM_STATE_FULLSCREEN from the start
//   --strut=L,R,T,B,...    _NET_WM_STRUT_PARTIAL (12 values)
// and for the X server:
//   --no-redraw            background None and no repaint on exposure: what the screen showed where the window
//                          appeared, or what an exposure leaves, stays in it until a fill paints over it
//   --translucent          a 32-bit window with an alpha channel, every colour it paints half opaque
//   --override-redirect    a pop-up the window manager never sees (a menu, a tooltip)
// Commands:
//   fill RRGGBB X Y WIDTH HEIGHT   paints a rectangle (window coordinates); repainted on exposure until a
//                                  later fill covers it
//   move X Y                       moves the window
//   resize WIDTH HEIGHT            changes its size
//   raise                          puts it above its siblings (XRaiseWindow)
//   quit
// It ends when stdin closes.

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Fill {
  std::uint32_t colour;
  xcb_rectangle_t area;
};

bool covers(const xcb_rectangle_t& outer, const xcb_rectangle_t& inner) {
  return outer.x <= inner.x && outer.y <= inner.y && outer.x + outer.width >= inner.x + inner.width &&
         outer.y + outer.height >= inner.y + inner.height;
}

void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s DISPLAY X Y WIDTH HEIGHT RRGGBB [OPTION...] [TITLE]\n", argv[0]);
    return 2;
  }
  xcb_connection_t* c = xcb_connect(argv[1], nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  bool redraw = true;
  bool translucent = false;
  for (int i = 7; i < argc; ++i) {
    redraw = redraw && std::strcmp(argv[i], "--no-redraw") != 0;
    translucent = translucent || std::strcmp(argv[i], "--translucent") == 0;
  }
  // Half opaque, premultiplied, as Render reads a 32-bit window.
  const auto pixelOf = [translucent](std::uint32_t rgb) {
    if (!translucent) return rgb;
    std::uint32_t pixel = 0x80u << 24;
    for (int shift : {0, 8, 16}) pixel |= (((rgb >> shift) & 0xFF) * 0x80 / 0xFF) << shift;
    return pixel;
  };
  std::uint8_t depth = XCB_COPY_FROM_PARENT;
  xcb_visualid_t visual = screen->root_visual;
  if (translucent) {
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && depth != 32; xcb_depth_next(&d)) {
      if (d.data->depth != 32) continue;
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR) continue;
        depth = 32;
        visual = v.data->visual_id;
        break;
      }
    }
    if (depth != 32) return 1;
  }
  xcb_colormap_t colormap = screen->default_colormap;
  if (translucent) {
    colormap = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual);
  }
  const std::uint32_t values[] = {pixelOf(static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 16))), 0,
                                  XCB_EVENT_MASK_EXPOSURE, colormap};
  xcb_create_window(c, depth, window, screen->root, static_cast<std::int16_t>(std::atoi(argv[2])),
                    static_cast<std::int16_t>(std::atoi(argv[3])), static_cast<std::uint16_t>(std::atoi(argv[4])),
                    static_cast<std::uint16_t>(std::atoi(argv[5])), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP, values);
  for (int i = 7; i < argc; ++i) {
    if (std::strcmp(argv[i], "--override-redirect") != 0) continue;
    const std::uint32_t on = 1;
    xcb_change_window_attributes(c, window, XCB_CW_OVERRIDE_REDIRECT, &on);
  }
  if (!redraw) {
    const std::uint32_t none = XCB_BACK_PIXMAP_NONE;
    xcb_change_window_attributes(c, window, XCB_CW_BACK_PIXMAP, &none);
  }
  static constexpr char kClass[] = "velorine_test_window\0VelorineTestWindow";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass, kClass);
  const auto atom = [c](const std::string& name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return value;
  };
  for (int i = 7; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&arg] { return arg.substr(arg.find('=') + 1); };
    if (arg.rfind("--type=", 0) == 0) {
      const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_" + value());
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    } else if (arg.rfind("--transient-for=", 0) == 0) {
      const auto owner = static_cast<xcb_window_t>(std::strtoul(value().c_str(), nullptr, 16));
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &owner);
    } else if (arg == "--fixed") {
      // flags (PMinSize | PMaxSize), x, y, width, height, min width, min height, max width, max height, ...
      std::uint32_t hints[18] = {(1u << 4) | (1u << 5)};
      hints[5] = hints[7] = static_cast<std::uint32_t>(std::atoi(argv[4]));
      hints[6] = hints[8] = static_cast<std::uint32_t>(std::atoi(argv[5]));
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    } else if (arg == "--fullscreen") {
      const xcb_atom_t state = atom("_NET_WM_STATE_FULLSCREEN");
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &state);
    } else if (arg == "--no-redraw" || arg == "--translucent" || arg == "--override-redirect") {
      // read above
    } else if (arg.rfind("--strut=", 0) == 0) {
      std::vector<std::uint32_t> strut;
      std::istringstream values(value());
      for (std::string part; std::getline(values, part, ',');) strut.push_back(static_cast<std::uint32_t>(std::stoul(part)));
      strut.resize(12);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL, 32, 12,
                          strut.data());
    } else {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                          static_cast<std::uint32_t>(arg.size()), arg.data());
    }
  }
  xcb_map_window(c, window);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);
  sync(c);
  std::printf("ready %x\n", window);
  std::fflush(stdout);

  std::vector<Fill> fills;
  const auto paint = [&](const Fill& fill) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &fill.colour);
    xcb_poly_fill_rectangle(c, window, gc, 1, &fill.area);
  };
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
  std::string line;
  while (true) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7F) == XCB_EXPOSE && redraw) {
        for (const Fill& fill : fills) paint(fill);
      }
      std::free(event);
    }
    xcb_flush(c);
    if (xcb_connection_has_error(c)) return 1;
    if (poll(fds, 2, -1) < 0) return 1;
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    if (!std::getline(std::cin, line)) return 0;
    std::istringstream command(line);
    std::string verb;
    command >> verb;
    if (verb == "quit") return 0;
    if (verb == "fill") {
      std::string colour;
      int x = 0, y = 0, width = 0, height = 0;
      command >> colour >> x >> y >> width >> height;
      const Fill fill{pixelOf(static_cast<std::uint32_t>(std::strtoul(colour.c_str(), nullptr, 16))),
                      {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                       static_cast<std::uint16_t>(height)}};
      // A fill that this one paints over entirely no longer shows: an exposure repaints what the window shows,
      // not every fill it was ever sent (a window that changes all of itself at 60 Hz would repaint its whole
      // history on each exposure).
      std::erase_if(fills, [&](const Fill& earlier) { return covers(fill.area, earlier.area); });
      fills.push_back(fill);
      paint(fill);
    } else if (verb == "resize") {
      int width = 0, height = 0;
      command >> width >> height;
      const std::uint32_t size[] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
      xcb_configure_window(c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    } else if (verb == "move") {
      int x = 0, y = 0;
      command >> x >> y;
      const std::uint32_t position[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
      xcb_configure_window(c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
    } else if (verb == "raise") {
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    sync(c);
    std::cout << "ok" << std::endl;
  }
}
