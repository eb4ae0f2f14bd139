#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/network_info.h"

namespace velorine::platform {

// The interfaces as Linux tells them: addresses from getifaddrs, kinds from /sys/class/net, wake-on-LAN
// through the ethtool ioctl (which needs CAP_NET_ADMIN; without it the state is unreadable).
class LinuxNetworkSystem final : public app::NetworkSystem {
 public:
  explicit LinuxNetworkSystem(std::filesystem::path sysClassNet = "/sys/class/net");

  std::optional<std::vector<app::InterfaceEntry>> interfaceEntries() override;
  std::vector<app::InterfaceFacts> interfaces() override;
  app::WakeOnLan wakeOnLan(const std::string& interfaceName) override;

 private:
  std::filesystem::path sysClassNet_;
};

}  // namespace velorine::platform
