// A stand-in for a screen locker, or for an ordinary window, in a process of its own:
//   velorine_test_locker DISPLAY lock|window [RELEASE_AFTER]
// maps a window and either grabs the keyboard, as a screen locker does ("lock"; it prints "grabbed"), or
// only takes the input focus ("window"; it prints "focused"). Every key press it receives is printed as it
// reads it, with its own keymap and the compose table of en_US.UTF-8: "typed TEXT" for a character (a dead
// key prints nothing until what follows composes), "key NAME" for a key that types none (Return). With
// RELEASE_AFTER, a locker lets go of the keyboard after that many key presses and prints "released". On
// stdin it takes "release" (let go now, print "released") and "grab" (take it again, print "grabbed"). It ends
// when stdin closes.

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool grab(xcb_connection_t* c, xcb_window_t window) {
  // A locker retries while someone else still holds the keyboard.
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto* reply = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 1, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    const bool ok = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void release(xcb_connection_t* c) {
  xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace

// Ended by a signal or by its stdin closing, it leaves the X and keymap objects to the system.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DISPLAY lock|window [RELEASE_AFTER]\n", argv[0]);
    return 2;
  }
  const bool locker = std::strcmp(argv[2], "lock") == 0;
  const int releaseAfter = argc > 3 ? std::atoi(argv[3]) : 0;
  xcb_connection_t* c = xcb_connect(argv[1], nullptr);
  if (xcb_connection_has_error(c)) return 1;
  std::uint8_t xkbEvent = 0;
  if (xkb_x11_setup_xkb_extension(c, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEvent,
                                  nullptr) != 1) {
    return 1;
  }
  const std::int32_t keyboard = xkb_x11_get_core_keyboard_device_id(c);
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context, c, keyboard, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_compose_table* table = xkb_compose_table_new_from_locale(context, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
  xkb_compose_state* compose = table != nullptr ? xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS) : nullptr;
  if (keymap == nullptr) return 1;

  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c, window);
  xcb_flush(c);

  int presses = 0;
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  std::string input;
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const std::uint8_t type = event->response_type & 0x7F;
      if (type == XCB_MAP_NOTIFY) {
        if (locker) {
          say(grab(c, window) ? "grabbed" : "grab failed");
        } else {
          xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
          std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
          say("focused");
        }
      } else if (type == xkbEvent) {
        xkb_keymap_unref(keymap);
        keymap = xkb_x11_keymap_new_from_device(context, c, keyboard, XKB_KEYMAP_COMPILE_NO_FLAGS);
      } else if (type == XCB_KEY_PRESS) {
        const auto* k = reinterpret_cast<xcb_key_press_event_t*>(event);
        xkb_state* state = xkb_state_new(keymap);
        xkb_state_update_mask(state, k->state & 0xFF, 0, 0, 0, 0, (k->state >> 13) & 3);
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, k->detail);
        char text[64] = "";
        char name[64] = "";
        xkb_keysym_get_name(sym, name, sizeof name);
        const bool isModifier = sym == XKB_KEY_Shift_L || sym == XKB_KEY_Shift_R || sym == XKB_KEY_ISO_Level3_Shift;
        if (!isModifier) {
          ++presses;
          const auto status = compose != nullptr && xkb_compose_state_feed(compose, sym) == XKB_COMPOSE_FEED_ACCEPTED
                                  ? xkb_compose_state_get_status(compose)
                                  : XKB_COMPOSE_NOTHING;
          if (status == XKB_COMPOSE_COMPOSED) {
            xkb_compose_state_get_utf8(compose, text, sizeof text);
            xkb_compose_state_reset(compose);
          } else if (status == XKB_COMPOSE_CANCELLED) {
            xkb_compose_state_reset(compose);
          } else if (status == XKB_COMPOSE_NOTHING) {
            xkb_state_key_get_utf8(state, k->detail, text, sizeof text);
          }
          if (status == XKB_COMPOSE_NOTHING || status == XKB_COMPOSE_COMPOSED) {
            say(text[0] != '\0' && static_cast<unsigned char>(text[0]) >= 0x20 ? std::string("typed ") + text
                                                                                 : std::string("key ") + name);
          }
          if (locker && releaseAfter > 0 && presses == releaseAfter) {
            release(c);
            say("released");
          }
        }
        xkb_state_unref(state);
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c)) return 1;
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[256];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) return 0;
      input.append(buffer, static_cast<std::size_t>(n));
      for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
        const std::string command = input.substr(0, end);
        input.erase(0, end + 1);
        if (command == "release") {
          release(c);
          say("released");
        } else if (command == "grab") {
          say(grab(c, window) ? "grabbed" : "grab failed");
        }
      }
    }
  }
}
