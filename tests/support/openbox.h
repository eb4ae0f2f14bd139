#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/wait_for.h"

namespace velorine::testing {

// openbox on a test's private X server, for tests that need a window manager: its client lists, window
// activation and frames. Killed when the object goes.
class Openbox {
 public:
  // Starts openbox on `display` and waits (at most 30 s) until it manages the screen. Returns nullptr and
  // sets `whyNot` when openbox is missing or did not take the screen.
  static std::unique_ptr<Openbox> start(const std::string& display, std::string& whyNot);
  ~Openbox();
  Openbox(const Openbox&) = delete;

  // openbox may sleep with a request already read from the server and not yet handled (a window's map, a
  // client message) until another event arrives: a root property changed on `display` is that event. Tests
  // that wait for openbox call this every so often.
  static void wake(const std::string& display);
  Openbox& operator=(const Openbox&) = delete;

 private:
  explicit Openbox(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Polling that wakes openbox on `display` every so often, for waits on what it does.
inline Polling wakingOpenbox(const std::string& display) {
  return {.wake = [display] { Openbox::wake(display); }};
}

}  // namespace velorine::testing

// In a test or SetUp: starts openbox into `var`, or fails when CI is set and skips elsewhere.
#define VELORINE_START_OPENBOX_OR_SKIP(var, display)                                       \
  do {                                                                                     \
    std::string whyNot_;                                                                   \
    var = ::velorine::testing::Openbox::start(display, whyNot_);                           \
    if (!var) {                                                                            \
      if (std::getenv("CI") != nullptr) FAIL() << "no window manager: " << whyNot_;        \
      GTEST_SKIP() << "no window manager: " << whyNot_;                                    \
    }                                                                                      \
  } while (false)
