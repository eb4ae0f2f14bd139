/*
 * Picks the computer's display name by trying sources in order: the property read over the system
 * bus, the kernel's host name, then a fixed word. A bus that cannot be opened or an error reply
 * merely moves on to the next source.
 */
#include "platform/dbus/hostnamed.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace velorine::platform {
namespace {

bool blank(const std::optional<std::string>& name) {
  return !name || std::all_of(name->begin(), name->end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

std::string computerName(const std::optional<std::string>& prettyName, const std::optional<std::string>& hostName) {
  if (!blank(prettyName)) return *prettyName;
  if (!blank(hostName)) return *hostName;
  return "Mac";
}

std::optional<std::string> systemHostName() {
  // The call is given one byte less than the zeroed buffer holds, so the last byte stays a
  // terminator even when the name is cut.
  std::array<char, 256> buffer{};  // HOST_NAME_MAX is 64 on Linux; POSIX allows up to 255
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  return std::string(buffer.data());
}

std::optional<std::string> prettyHostname(dbus::Bus& systemBus) {
  auto name = systemBus.stringProperty("org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                       "org.freedesktop.hostname1", "PrettyHostname");
  if (!name || name->empty()) return std::nullopt;
  return *name;
}

std::string readComputerName() {
  std::optional<std::string> pretty;
  if (auto bus = dbus::Bus::system()) pretty = prettyHostname(*bus);
  return computerName(pretty, systemHostName());
}

}  // namespace velorine::platform
