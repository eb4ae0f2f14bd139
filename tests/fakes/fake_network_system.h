#pragma once

// A network the test describes: the interface address list in order, the interfaces' facts, and each
// interface's wake-on-LAN state; counts how often the wake-on-LAN states were read.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/network_info.h"

namespace velorine::fakes {

class FakeNetworkSystem final : public app::NetworkSystem {
 public:
  // None: the list cannot be read.
  std::optional<std::vector<app::InterfaceEntry>> entries = std::vector<app::InterfaceEntry>{};
  std::vector<app::InterfaceFacts> facts;
  std::map<std::string, app::WakeOnLan> wakeOnLanStates;  // missing: unreadable
  int wakeOnLanReads = 0;

  std::optional<std::vector<app::InterfaceEntry>> interfaceEntries() override { return entries; }
  std::vector<app::InterfaceFacts> interfaces() override { return facts; }
  app::WakeOnLan wakeOnLan(const std::string& interfaceName) override {
    ++wakeOnLanReads;
    const auto found = wakeOnLanStates.find(interfaceName);
    return found == wakeOnLanStates.end() ? app::WakeOnLan::unreadable : found->second;
  }

  // Builders for the entries getifaddrs gives.
  static app::InterfaceEntry ipv4(std::string name, std::string ip, std::optional<std::string> broadcast = {},
                                  bool up = true) {
    app::InterfaceEntry entry;
    entry.name = std::move(name);
    entry.family = app::InterfaceEntry::Family::ipv4;
    entry.up = up;
    entry.broadcastFlag = broadcast.has_value();
    entry.ip = std::move(ip);
    entry.broadcast = std::move(broadcast);
    return entry;
  }
  static app::InterfaceEntry link(std::string name, std::vector<std::uint8_t> hardwareAddress, bool up = true) {
    app::InterfaceEntry entry;
    entry.name = std::move(name);
    entry.family = app::InterfaceEntry::Family::link;
    entry.up = up;
    entry.hardwareAddress = std::move(hardwareAddress);
    return entry;
  }
  static app::InterfaceFacts ethernet(std::string name) { return {std::move(name), 1, false, true}; }
  static app::InterfaceFacts wifi(std::string name) { return {std::move(name), 1, true, true}; }
  static app::InterfaceFacts virtualInterface(std::string name) { return {std::move(name), 1, false, false}; }
};

}  // namespace velorine::fakes
