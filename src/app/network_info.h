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
#include "control/network_system.h"
#include "protocol/host_info.h"

namespace velorine::app {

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
  explicit NetworkInfo(control::NetworkSystem& system,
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

  control::NetworkSystem& system_;
  std::function<base::Clock::time_point()> now_;
  std::mutex wakeMutex_;
  std::optional<CachedAnswer> wakeCache_;  // guarded by wakeMutex_
};

}  // namespace velorine::app
