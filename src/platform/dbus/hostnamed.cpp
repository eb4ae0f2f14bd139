#include "platform/dbus/hostnamed.h"

#include "app/computer_name.h"

namespace velorine::platform {

std::optional<std::string> prettyHostname(dbus::Bus& systemBus) {
  auto name = systemBus.stringProperty("org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                       "org.freedesktop.hostname1", "PrettyHostname");
  if (!name || name->empty()) return std::nullopt;
  return *name;
}

std::string readComputerName() {
  std::optional<std::string> pretty;
  if (auto bus = dbus::Bus::system()) pretty = prettyHostname(*bus);
  return app::computerName(pretty, app::systemHostName());
}

}  // namespace velorine::platform
