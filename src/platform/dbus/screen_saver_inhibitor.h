#pragma once

#include <optional>
#include <string>

#include "control/display_sleep_inhibitor.h"
#include "platform/dbus/bus.h"

namespace velorine::platform {

// Display-sleep inhibition through the session's org.freedesktop.ScreenSaver service (GNOME, KDE, Xfce,
// and xdg-desktop-portal-backed desktops offer it). The service ties an inhibition to the connection that
// took it, so the connection stays open while one is held. Main thread.
class ScreenSaverInhibitor final : public control::DisplaySleepInhibitor {
 public:
  // The name the desktop shows beside the reason.
  static constexpr char kApplicationName[] = "Velorine Tandrel";

  // `busAddress`: the session bus when none; a private bus in tests.
  explicit ScreenSaverInhibitor(std::optional<std::string> busAddress = std::nullopt);

  std::optional<std::uint32_t> inhibit(std::string_view reason) override;
  void release(std::uint32_t cookie) override;

 private:
  dbus::Bus* connection();

  std::optional<std::string> busAddress_;
  std::optional<dbus::Bus> bus_;
};

}  // namespace velorine::platform
