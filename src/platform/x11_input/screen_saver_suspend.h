#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "control/display_sleep_inhibitor.h"
#include "platform/x11/xcb_connection.h"

namespace velorine::platform {

// Keeps the X server's own screen saver from blanking the screen, and DPMS from turning it off, while at
// least one inhibition is held: MIT-SCREEN-SAVER's suspend, which the server ties to this connection (so it
// also ends when the program does). For sessions without a screen-saver service, such as a bare window
// manager, where nothing else would stop the blanking while a phone watches. Main thread.
class XScreenSaverSuspender final : public control::DisplaySleepInhibitor {
 public:
  // Connects to `display` ($DISPLAY when empty); the error says why not (no X server, no extension).
  static base::Expected<std::unique_ptr<XScreenSaverSuspender>, x11::X11Error> connect(const std::string& display);

  // Suspends with the first inhibition; none when the X server is gone.
  std::optional<std::uint32_t> inhibit(std::string_view reason) override;
  // Resumes with the last one released.
  void release(std::uint32_t cookie) override;

 private:
  explicit XScreenSaverSuspender(std::unique_ptr<x11::XcbConnection> x) : x_(std::move(x)) {}
  bool suspend(bool suspended);

  std::unique_ptr<x11::XcbConnection> x_;
  std::set<std::uint32_t> held_;
  std::uint32_t next_ = 0;
};

}  // namespace velorine::platform
