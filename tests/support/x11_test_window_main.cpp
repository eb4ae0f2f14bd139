// A window in a process of its own, for tests and benchmarks that need a window which is not the program's:
//   velorine_test_window DISPLAY X Y WIDTH HEIGHT RRGGBB [TITLE]
// maps a window of that colour (its class "velorine_test_window", "VelorineTestWindow"; its title TITLE), prints "ready", then takes one command a line on stdin and answers "ok"
// once the server has carried it out:
//   fill RRGGBB X Y WIDTH HEIGHT   paints a rectangle (window coordinates); kept and repainted on exposure
//   move X Y                       moves the window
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

void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: %s DISPLAY X Y WIDTH HEIGHT RRGGBB [TITLE]\n", argv[0]);
    return 2;
  }
  xcb_connection_t* c = xcb_connect(argv[1], nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 16)),
                                  XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(std::atoi(argv[2])),
                    static_cast<std::int16_t>(std::atoi(argv[3])), static_cast<std::uint16_t>(std::atoi(argv[4])),
                    static_cast<std::uint16_t>(std::atoi(argv[5])), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  static constexpr char kClass[] = "velorine_test_window\0VelorineTestWindow";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass, kClass);
  if (argc == 8) {
    const auto atom = [c](const char* name) {
      auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
      const xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
      std::free(reply);
      return value;
    };
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(std::strlen(argv[7])), argv[7]);
  }
  xcb_map_window(c, window);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);
  sync(c);
  std::cout << "ready" << std::endl;

  std::vector<Fill> fills;
  const auto paint = [&](const Fill& fill) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &fill.colour);
    xcb_poly_fill_rectangle(c, window, gc, 1, &fill.area);
  };
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
  std::string line;
  while (true) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7F) == XCB_EXPOSE) {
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
      fills.push_back({static_cast<std::uint32_t>(std::strtoul(colour.c_str(), nullptr, 16)),
                       {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                        static_cast<std::uint16_t>(height)}});
      paint(fills.back());
    } else if (verb == "move") {
      int x = 0, y = 0;
      command >> x >> y;
      const std::uint32_t position[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
      xcb_configure_window(c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
    }
    sync(c);
    std::cout << "ok" << std::endl;
  }
}
