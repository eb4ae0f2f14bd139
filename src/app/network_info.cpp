/*
 * Turns what a NetworkSystem reports about interfaces into the addresses a phone can try, the
 * targets it can send a wake packet to, and one answer on whether the computer wakes at all.
 * Addresses and wake targets are worked out from the system again on every call, while the wake
 * answer sits in a cache behind a mutex. The wake targets and the wake answer both start from the
 * same map of names to kinds, so an interface classified as `other` counts in neither.
 */
#include "app/network_info.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace velorine::app {

using control::InterfaceEntry;
using control::InterfaceKind;
using control::NetworkSystem;
using control::WakeOnLan;

namespace {

enum class AddressClass { plain, linkLocal, overlay };

// Reads the dotted text as the numbers it holds: empty parts and parts that are not decimal integers are
// dropped, so only a text with exactly four numbers is judged by its first two.
AddressClass classifyAddress(std::string_view text) {
  std::vector<long> numbers;
  while (!text.empty()) {
    const auto dot = text.find('.');
    // Without a further dot `dot` is npos: this takes the whole rest, and the next line empties
    // `text`, which ends the loop.
    const auto part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    long number = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    // from_chars stops without an error at the first character that is no digit, so `end` must be
    // checked too: "12a" would otherwise count as 12.
    if (!part.empty() && error == std::errc{} && end == part.data() + part.size()) numbers.push_back(number);
  }
  if (numbers.size() != 4) return AddressClass::plain;
  if (numbers[0] == 169 && numbers[1] == 254) return AddressClass::linkLocal;
  if (numbers[0] == 100 && numbers[1] >= 64 && numbers[1] <= 127) return AddressClass::overlay;
  return AddressClass::plain;
}

// Whatever is not Wi-Fi is named Ethernet, so pass no `other` here; the kinds from wakeableKinds
// meet this, as it drops that kind.
std::string_view kindName(InterfaceKind kind) {
  return kind == InterfaceKind::wifi ? protocol::WakeTarget::kWiFi : protocol::WakeTarget::kEthernet;
}

std::string hardwareAddressText(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (const auto byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    if (!text.empty()) text += ':';
    text += digits;
  }
  return text;
}

// Ethernet and Wi-Fi interfaces by name; a later entry of the same name decides.
std::map<std::string, InterfaceKind, std::less<>> wakeableKinds(NetworkSystem& system) {
  std::map<std::string, InterfaceKind, std::less<>> kinds;
  for (const auto& facts : system.interfaces()) {
    const auto kind = classifyInterface(facts);
    if (kind == InterfaceKind::other) {
      kinds.erase(facts.name);
    } else {
      kinds[facts.name] = kind;
    }
  }
  return kinds;
}

}  // namespace

NetworkInfo::NetworkInfo(NetworkSystem& system, std::function<base::Clock::time_point()> now)
    : system_(system), now_(std::move(now)) {}

std::vector<NetworkInfo::Address> NetworkInfo::addresses() const {
  const auto entries = system_.interfaceEntries();
  if (!entries) return {};
  std::vector<Address> found;
  for (const auto& entry : *entries) {
    if (entry.family != InterfaceEntry::Family::ipv4 || !entry.up || entry.loopback || !entry.ip) continue;
    const auto kind = classifyAddress(*entry.ip);
    if (kind == AddressClass::linkLocal) continue;
    found.push_back({*entry.ip, kind == AddressClass::overlay});
  }
  // Stable, so that both the local and the overlay group keep the order of the list.
  std::stable_partition(found.begin(), found.end(), [](const Address& address) { return !address.isTailscale; });
  std::unordered_set<std::string> seen;
  // insert reports false for a text already seen. Equal texts have equal flags, so it does not
  // matter which of them stays.
  std::erase_if(found, [&seen](const Address& address) { return !seen.insert(address.ip).second; });
  return found;
}

std::vector<protocol::WakeTarget> NetworkInfo::wakeTargets() const {
  const auto kinds = wakeableKinds(system_);
  const auto entries = system_.interfaceEntries();
  if (!entries) return {};

  struct Interface {
    std::optional<std::pair<std::string, std::optional<std::string>>> ipv4;  // ip, broadcast
    std::optional<std::string> mac;
  };
  std::vector<std::string> order;  // first appearance in the list
  std::map<std::string, Interface, std::less<>> interfaces;
  for (const auto& entry : *entries) {
    if (!kinds.contains(entry.name)) continue;
    // Called once an entry has something to store, so `order` gets a name a single time, at its
    // first usable entry, and names without one stay out.
    const auto record = [&]() -> Interface& {
      const auto [place, added] = interfaces.try_emplace(entry.name);
      if (added) order.push_back(entry.name);
      return place->second;
    };
    // `up` is asked of the IPv4 entry alone; a link entry gives its hardware address whatever its
    // own flag says. The two may come in either order.
    if (entry.family == InterfaceEntry::Family::ipv4 && entry.up && entry.ip) {
      // emplace replaces a value already held: of several IPv4 addresses on one interface the last
      // in the list is kept, together with its own broadcast address.
      record().ipv4.emplace(*entry.ip, entry.broadcastFlag ? entry.broadcast : std::nullopt);
    } else if (entry.family == InterfaceEntry::Family::link && entry.hardwareAddress.size() == 6) {
      record().mac = hardwareAddressText(entry.hardwareAddress);
    }
  }

  std::vector<protocol::WakeTarget> targets;
  for (const auto& name : order) {
    const auto& interface = interfaces.at(name);
    if (!interface.ipv4 || !interface.mac) continue;
    targets.push_back({*interface.mac, interface.ipv4->first, interface.ipv4->second,
                       std::string(kindName(kinds.find(name)->second))});
  }
  // Compares the kind texts, so Ethernet comes first because kEthernet sorts before kWiFi;
  // changing either text can change the order.
  std::stable_sort(targets.begin(), targets.end(),
                   [](const protocol::WakeTarget& a, const protocol::WakeTarget& b) { return a.kind < b.kind; });
  return targets;
}

std::optional<bool> NetworkInfo::wakeOnNetwork() {
  // Held during the whole query, so a caller that waited here finds the fresh answer in the cache
  // instead of asking the drivers again.
  const std::lock_guard lock(wakeMutex_);
  // An answer 29 s old is reused, one of exactly 30 s is not. An empty answer is cached like the
  // others.
  if (wakeCache_ && now_() - wakeCache_->time < kWakeOnNetworkCacheTime) return wakeCache_->answer;

  std::optional<bool> answer;
  for (const auto& [name, kind] : wakeableKinds(system_)) {
    const auto state = system_.wakeOnLan(name);
    if (state == WakeOnLan::enabled) {
      answer = true;
      break;
    }
    // An unreadable interface leaves the answer as it was: unreadable alone stays none, unreadable
    // and a readable one that is not enabled give false.
    if (state != WakeOnLan::unreadable) answer = false;
  }
  // Measured from the end of the query, which may have waited on slow drivers.
  wakeCache_ = CachedAnswer{now_(), answer};
  return answer;
}

}  // namespace velorine::app
