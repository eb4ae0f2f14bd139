#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control/network_system.h"

namespace velorine::platform {

// The interfaces as Linux tells them: addresses from getifaddrs, kinds from /sys/class/net, wake-on-LAN
// through the ethtool ioctl (which needs CAP_NET_ADMIN; without it the state is unreadable).
class LinuxNetworkSystem final : public control::NetworkSystem {
 public:
  explicit LinuxNetworkSystem(std::filesystem::path sysClassNet = "/sys/class/net");

  std::optional<std::vector<control::InterfaceEntry>> interfaceEntries() override;
  std::vector<control::InterfaceFacts> interfaces() override;
  control::WakeOnLan wakeOnLan(const std::string& interfaceName) override;

 private:
  std::filesystem::path sysClassNet_;
};

}  // namespace velorine::platform
