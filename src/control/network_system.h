#pragma once

// The network interfaces as the system tells them: the facts the host's addresses and wake targets are
// read from. The Linux reader is in src/platform/net; the rules that read them are app::NetworkInfo's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velorine::control {

// One entry of the system's interface address list (getifaddrs), in list order. An interface appears once
// per address it has: an IPv4 entry, a link-level entry with its hardware address, and entries of other
// families that these rules ignore.
struct InterfaceEntry {
  enum class Family { ipv4, link, other };

  std::string name;
  Family family = Family::other;
  bool up = false;
  bool loopback = false;
  bool broadcastFlag = false;
  // ipv4: the address as numeric text; none when it could not be converted.
  std::optional<std::string> ip;
  // ipv4 with a broadcast address: its numeric text; none when there is none or it could not be converted.
  std::optional<std::string> broadcast;
  // link: the hardware address bytes.
  std::vector<std::uint8_t> hardwareAddress;
};

// What the system tells about an interface beyond its addresses (/sys/class/net/<name>).
struct InterfaceFacts {
  std::string name;
  int type = 0;               // ARPHRD_* hardware type; 1 is Ethernet framing, which Wi-Fi uses too
  bool wireless = false;      // has a wireless or phy80211 entry
  bool physicalDevice = false;  // backed by a device (PCI, USB, SDIO ...), not a bridge, tunnel or veth
};

enum class InterfaceKind { other, ethernet, wifi };

// Wi-Fi for a wireless interface, Ethernet for a physical device with Ethernet framing, other for the rest
// (bridges, bonds, veth pairs, tunnels, loopback) whose hardware address no wake-on-LAN packet reaches.
inline InterfaceKind classifyInterface(const InterfaceFacts& facts) {
  constexpr int kEthernetHardware = 1;  // ARPHRD_ETHER
  if (facts.wireless) return InterfaceKind::wifi;
  if (facts.type == kEthernetHardware && facts.physicalDevice) return InterfaceKind::ethernet;
  return InterfaceKind::other;
}

// Whether one interface wakes the computer on a magic packet.
enum class WakeOnLan {
  enabled,
  disabled,      // supported but switched off
  unsupported,   // the driver cannot wake the computer
  unreadable,    // not permitted, or the interface went away
};

// The system's side: the Linux reader (getifaddrs, /sys/class/net, the ethtool interface) in the
// application, a scripted one in tests. Any thread.
class NetworkSystem {
 public:
  virtual ~NetworkSystem() = default;

  // None when the list cannot be read.
  virtual std::optional<std::vector<InterfaceEntry>> interfaceEntries() = 0;
  // Every network interface the system has, whether it has addresses or not.
  virtual std::vector<InterfaceFacts> interfaces() = 0;
  virtual WakeOnLan wakeOnLan(const std::string& interfaceName) = 0;
};

}  // namespace velorine::control
