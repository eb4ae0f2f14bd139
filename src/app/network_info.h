#pragma once

// What the phone needs to reach and wake this computer: its IPv4 addresses (flagged when they belong to the
// overlay network 100.64.0.0/10), the interfaces a wake-on-LAN packet can reach it through, and whether the
// computer wakes for network access at all.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "protocol/host_info.h"

namespace velorine::app {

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
InterfaceKind classifyInterface(const InterfaceFacts& facts);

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

class NetworkInfo {
 public:
  struct Address {
    std::string ip;
    bool isTailscale = false;  // in the overlay range 100.64.0.0/10
    bool operator==(const Address&) const = default;
  };

  // How long a wake-on-network answer is reused: reading it asks every interface's driver.
  static constexpr std::chrono::seconds kWakeOnNetworkCacheTime{30};

  // `now` is the monotonic clock the cache is measured on (an executor's clock in tests).
  explicit NetworkInfo(NetworkSystem& system,
                       std::function<base::Clock::time_point()> now = [] { return base::Clock::now(); });

  // Up, non-loopback IPv4 addresses without link-local ones, local ones first, then overlay ones, each in
  // list order, each text once. Read fresh on every call; empty when the list cannot be read. Any thread.
  std::vector<Address> addresses() const;

  // Up Ethernet and Wi-Fi interfaces with an IPv4 address and a 6-byte hardware address, Ethernet first,
  // then in list order. Read fresh on every call. Any thread.
  std::vector<protocol::WakeTarget> wakeTargets() const;

  // True when an Ethernet or Wi-Fi interface wakes the computer on a magic packet, false when every one
  // that could be read does not, none when none could be read (reading needs CAP_NET_ADMIN). Reused for
  // 30 s; a caller that arrives while another reads waits for that answer. Any thread.
  std::optional<bool> wakeOnNetwork();

 private:
  struct CachedAnswer {
    base::Clock::time_point time;
    std::optional<bool> answer;
  };

  NetworkSystem& system_;
  std::function<base::Clock::time_point()> now_;
  std::mutex wakeMutex_;
  std::optional<CachedAnswer> wakeCache_;  // guarded by wakeMutex_
};

}  // namespace velorine::app
