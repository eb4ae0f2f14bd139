/*
 * Reads the kernel's view of the network interfaces afresh on each call, keeping no state but the
 * directory to scan. Addresses come from the getifaddrs list, device kinds from one subdirectory
 * per interface, and the wake-on-LAN state from an ioctl on a short-lived socket. The three
 * queries don't depend on each other or on any order of calls, so an interface may show up in one
 * answer and be gone from the next. Failures are returned as values: no list, a shorter list, or
 * unreadable.
 */
#include "platform/net/linux_network_system.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

namespace velorine::platform {
namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// Gives nothing for a null address or another family, so callers may pass optional fields
// unchecked. The copy into a local sockaddr_in avoids reading the bytes through a pointer of
// another type.
std::optional<std::string> ipv4Text(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return std::nullopt;
  sockaddr_in ipv4{};
  std::memcpy(&ipv4, address, sizeof ipv4);
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

// Owns a descriptor that serves only as a handle for the ioctl; no traffic goes through it.
// Copying is deleted because two owners would close the same descriptor twice.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

LinuxNetworkSystem::LinuxNetworkSystem(std::filesystem::path sysClassNet) : sysClassNet_(std::move(sysClassNet)) {}

// An interface appears once per address, so names repeat in the result. The strings are copied out
// before the list is freed on return.
std::optional<std::vector<control::InterfaceEntry>> LinuxNetworkSystem::interfaceEntries() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::nullopt;
  const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  std::vector<control::InterfaceEntry> entries;
  for (const ifaddrs* item = list.get(); item != nullptr; item = item->ifa_next) {
    if (item->ifa_name == nullptr || item->ifa_addr == nullptr) continue;
    control::InterfaceEntry entry;
    entry.name = item->ifa_name;
    entry.up = (item->ifa_flags & IFF_UP) != 0;
    entry.loopback = (item->ifa_flags & IFF_LOOPBACK) != 0;
    entry.broadcastFlag = (item->ifa_flags & IFF_BROADCAST) != 0;
    switch (item->ifa_addr->sa_family) {
      case AF_INET:
        entry.family = control::InterfaceEntry::Family::ipv4;
        entry.ip = ipv4Text(item->ifa_addr);
        // ifa_broadaddr is the same field as ifa_dstaddr: it names a broadcast address only with IFF_BROADCAST.
        if (entry.broadcastFlag) entry.broadcast = ipv4Text(item->ifa_broadaddr);
        break;
      case AF_PACKET: {
        entry.family = control::InterfaceEntry::Family::link;
        sockaddr_ll link{};
        std::memcpy(&link, item->ifa_addr, sizeof link);
        // The kernel's length can exceed the 8 bytes of sll_addr: 6 for Ethernet is kept as it is,
        // while 20 for InfiniBand is cut to 8.
        const auto length = std::min<std::size_t>(link.sll_halen, sizeof link.sll_addr);
        entry.hardwareAddress.assign(link.sll_addr, link.sll_addr + length);
        break;
      }
      // Other families, IPv6 among them, are still listed, with the name and flags but no address.
      default:
        break;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<control::InterfaceFacts> LinuxNetworkSystem::interfaces() {
  std::vector<control::InterfaceFacts> found;
  // The error_code forms throughout: an interface that vanishes while it is read is no reason to throw.
  std::error_code error;
  // A failed open or increment ends the loop, and what was gathered so far is returned.
  for (std::filesystem::directory_iterator item(sysClassNet_, error), end; !error && item != end;
       item.increment(error)) {
    const auto& directory = item->path();
    control::InterfaceFacts facts;
    facts.name = directory.filename().string();
    std::ifstream typeFile(directory / "type");
    if (!(typeFile >> facts.type)) facts.type = 0;
    std::error_code ignored;
    facts.wireless = std::filesystem::exists(directory / "wireless", ignored) ||
                     std::filesystem::exists(directory / "phy80211", ignored);
    // "device" is a link into the device tree; its being there is what counts.
    facts.physicalDevice = std::filesystem::exists(std::filesystem::symlink_status(directory / "device", ignored));
    found.push_back(std::move(facts));
  }
  return found;
}

control::WakeOnLan LinuxNetworkSystem::wakeOnLan(const std::string& interfaceName) {
  // The kernel's name field holds IFNAMSIZ bytes with the terminator; a longer name is no interface.
  ifreq request{};
  if (interfaceName.empty() || interfaceName.size() >= sizeof request.ifr_name) return control::WakeOnLan::unreadable;
  const Socket socket;
  if (socket.get() < 0) return control::WakeOnLan::unreadable;
  ethtool_wolinfo wol{};
  wol.cmd = ETHTOOL_GWOL;
  // The request was zeroed, so a 15-character name still ends in a terminator.
  std::memcpy(request.ifr_name, interfaceName.data(), interfaceName.size());
  // The kernel writes its answer into wol through this pointer.
  request.ifr_data = reinterpret_cast<char*>(&wol);
  if (::ioctl(socket.get(), SIOCETHTOOL, &request) != 0) {
    return errno == EOPNOTSUPP ? control::WakeOnLan::unsupported : control::WakeOnLan::unreadable;
  }
  if ((wol.supported & WAKE_MAGIC) == 0) return control::WakeOnLan::unsupported;
  // Only the magic packet counts: a card set to wake on link changes alone is reported as
  // disabled.
  return (wol.wolopts & WAKE_MAGIC) != 0 ? control::WakeOnLan::enabled : control::WakeOnLan::disabled;
}

}  // namespace velorine::platform
