#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace velorine::testing {

// A private Xvfb server for one test binary or fixture, so that tests which move the pointer, map windows
// or change the monitors never see each other's effects, however ctest schedules them. The server picks a
// free display number itself (-displayfd) and is killed when the object goes.
class Xvfb {
 public:
  struct Options {
    int width = 1920;
    int height = 1080;
    // The framebuffer can never grow past this; room for a virtual monitor beside the desktop.
    int maxWidth = 4096;
    int maxHeight = 2160;
    // More arguments for Xvfb, such as "-extension", "Composite" to leave an extension out.
    std::vector<std::string> extraArguments;
  };

  // Starts the server and waits (at most 10 s) until it accepts clients. Returns nullptr and sets `whyNot`
  // when Xvfb is missing or did not start.
  static std::unique_ptr<Xvfb> start(std::string& whyNot);
  static std::unique_ptr<Xvfb> start(const Options& options, std::string& whyNot);
  ~Xvfb();

  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for DISPLAY or xcb_connect.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // Kills the server now (a test of the X server going away); the destructor then only reaps it.
  void kill();

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
  bool reaped_ = false;
};

}  // namespace velorine::testing

// In a test or SetUp: starts a private Xvfb into `var`, or fails when CI is set and skips elsewhere.
#define VELORINE_START_XVFB_OR_SKIP(var, ...)                                                  \
  do {                                                                                         \
    std::string whyNot_;                                                                       \
    var = ::velorine::testing::Xvfb::start(__VA_ARGS__ __VA_OPT__(, ) whyNot_);                \
    if (!var) {                                                                                \
      if (std::getenv("CI") != nullptr) FAIL() << "no X server for this test: " << whyNot_;    \
      GTEST_SKIP() << "no X server for this test: " << whyNot_;                                \
    }                                                                                          \
  } while (false)
