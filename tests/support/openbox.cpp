/*
 * Runs openbox as a child process on a given X display and hands it out only once it manages the
 * screen. The start forks, then polls the root window over a short-lived connection of its own,
 * while the Openbox object holds the pid and ends the child in its destructor. A pid_ of -1 means
 * there is no child left to end.
 */
#include "support/openbox.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace velorine::testing {
namespace {

// Whether a window manager has announced itself on the root window (_NET_SUPPORTING_WM_CHECK).
bool managing(xcb_connection_t* c, xcb_window_t root) {
  static constexpr char kName[] = "_NET_SUPPORTING_WM_CHECK";
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
  auto* property =
      atom ? xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr) : nullptr;
  // A window id is one 32-bit value, hence 4 bytes; a missing property or one of another type has
  // length 0.
  const bool set = property && xcb_get_property_value_length(property) == 4;
  std::free(property);
  std::free(atom);
  return set;
}

}  // namespace

std::unique_ptr<Openbox> Openbox::start(const std::string& display, std::string& whyNot) {
  const pid_t pid = fork();
  if (pid < 0) {
    whyNot = std::string("fork: ") + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // Set after the fork, so only the child's environment changes.
    setenv("DISPLAY", display.c_str(), 1);
    // Its theme lives in the system's data directories, which a test may have replaced by its own.
    setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    // Reached only when openbox could not be run. _exit skips the exit handlers inherited from the
    // test; the parent then reports the raw wait status, 127 * 256 = 32512.
    _exit(127);
  }
  // From here on the object owns the child, so every early return also ends it.
  std::unique_ptr<Openbox> openbox(new Openbox(pid));
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    whyNot = "cannot connect to " + display;
    return nullptr;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool up = false;
  while (!(up = managing(c, root))) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child and its pid may be reused, so the destructor must not
      // signal it.
      openbox->pid_ = -1;
      whyNot = "openbox ended (status " + std::to_string(status) + "); is it installed?";
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      whyNot = "openbox did not take the screen within 30 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  xcb_disconnect(c);
  return up ? std::move(openbox) : nullptr;
}

void Openbox::wake(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) == 0) {
    static constexpr char kName[] = "_VELORINE_TEST_WAKE";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
    if (atom != nullptr) {
      const std::uint32_t value = 1;  // replacing a property notifies even when its value stays
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, atom->atom,
                          XCB_ATOM_CARDINAL, 32, 1, &value);
      // Waiting for a reply makes sure the server has handled the property change before the
      // connection closes.
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    std::free(atom);
  }
  xcb_disconnect(c);
}

Openbox::~Openbox() {
  // kill with -1 would signal every process the user may reach.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Blocks until openbox has exited, so no zombie remains.
  waitpid(pid_, nullptr, 0);
}

}  // namespace velorine::testing
