#pragma once

// A network the test describes: the interface address list in order, the interfaces' facts, and each
// interface's wake-on-LAN state; counts how often the wake-on-LAN states were read.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/network_system.h"

namespace velorine::fakes {

class FakeNetworkSystem final : public control::NetworkSystem {
 public:
  // None: the list cannot be read.
  std::optional<std::vector<control::InterfaceEntry>> entries = std::vector<control::InterfaceEntry>{};
  std::vector<control::InterfaceFacts> facts;
  std::map<std::string, control::WakeOnLan> wakeOnLanStates;  // missing: unreadable
  int wakeOnLanReads = 0;

  std::optional<std::vector<control::InterfaceEntry>> interfaceEntries() override { return entries; }
  std::vector<control::InterfaceFacts> interfaces() override { return facts; }
  control::WakeOnLan wakeOnLan(const std::string& interfaceName) override {
    ++wakeOnLanReads;
    const auto found = wakeOnLanStates.find(interfaceName);
    return found == wakeOnLanStates.end() ? control::WakeOnLan::unreadable : found->second;
  }

  // Builders for the entries getifaddrs gives.
  static control::InterfaceEntry ipv4(std::string name, std::string ip, std::optional<std::string> broadcast = {},
                                  bool up = true) {
    control::InterfaceEntry entry;
    entry.name = std::move(name);
    entry.family = control::InterfaceEntry::Family::ipv4;
    entry.up = up;
    entry.broadcastFlag = broadcast.has_value();
    entry.ip = std::move(ip);
    entry.broadcast = std::move(broadcast);
    return entry;
  }
  static control::InterfaceEntry link(std::string name, std::vector<std::uint8_t> hardwareAddress, bool up = true) {
    control::InterfaceEntry entry;
    entry.name = std::move(name);
    entry.family = control::InterfaceEntry::Family::link;
    entry.up = up;
    entry.hardwareAddress = std::move(hardwareAddress);
    return entry;
  }
  static control::InterfaceFacts ethernet(std::string name) { return {std::move(name), 1, false, true}; }
  static control::InterfaceFacts wifi(std::string name) { return {std::move(name), 1, true, true}; }
  static control::InterfaceFacts virtualInterface(std::string name) { return {std::move(name), 1, false, false}; }
};

}  // namespace velorine::fakes
