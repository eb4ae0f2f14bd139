#include "platform/dbus/screen_saver_inhibitor.h"

#include <utility>

namespace velorine::platform {
namespace {

constexpr char kService[] = "org.freedesktop.ScreenSaver";
constexpr char kPath[] = "/org/freedesktop/ScreenSaver";
constexpr char kInterface[] = "org.freedesktop.ScreenSaver";

}  // namespace

ScreenSaverInhibitor::ScreenSaverInhibitor(std::optional<std::string> busAddress)
    : busAddress_(std::move(busAddress)) {}

dbus::Bus* ScreenSaverInhibitor::connection() {
  if (!bus_) {
    auto opened = busAddress_ ? dbus::Bus::atAddress(*busAddress_) : dbus::Bus::session();
    if (!opened) return nullptr;
    bus_.emplace(std::move(opened).value());
  }
  return &*bus_;
}

std::optional<std::uint32_t> ScreenSaverInhibitor::inhibit(std::string_view reason) {
  auto* bus = connection();
  if (bus == nullptr) return std::nullopt;
  auto request = bus->newMethodCall(kService, kPath, kInterface, "Inhibit");
  if (!request || request->appendString(kApplicationName) || request->appendString(reason)) return std::nullopt;
  auto reply = bus->call(*request);
  if (!reply) {
    // A bus that went away (the session bus restarted) is opened afresh next time.
    bus_.reset();
    return std::nullopt;
  }
  auto cookie = reply->readUint32();
  if (!cookie) return std::nullopt;
  return *cookie;
}

void ScreenSaverInhibitor::release(std::uint32_t cookie) {
  // Without the connection that took it the inhibition is already gone: the service drops it with us.
  if (!bus_) return;
  auto request = bus_->newMethodCall(kService, kPath, kInterface, "UnInhibit");
  if (!request || request->appendUint32(cookie)) return;
  (void)bus_->call(*request);
}

}  // namespace velorine::platform
