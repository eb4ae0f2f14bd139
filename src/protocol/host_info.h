#pragma once

// Facts the host tells the phone about itself besides the picture: its keyboard layout (so the phone can
// label keys as the host would type them), the interfaces it can be woken through, and the average colours
// along the screen's edges.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol/coding.h"

namespace velorine::protocol {

struct HostKeyboardLayout {
  // The characters one key produces under each modifier combination; empty text where it produces none.
  struct Legend {
    std::string plain;
    std::string shifted;
    std::string caps;
    std::string shiftCaps;
    std::optional<std::string> option;
    std::optional<std::string> shiftOption;
    static constexpr auto kFields = std::make_tuple(
        field("plain", &Legend::plain), field("shifted", &Legend::shifted), field("caps", &Legend::caps),
        field("shiftCaps", &Legend::shiftCaps), field("option", &Legend::option),
        field("shiftOption", &Legend::shiftOption));
    friend bool operator==(const Legend&, const Legend&) = default;
  };

  std::string name;  // the input source's localized name
  bool iso = false;  // the physical keyboard is of the ISO kind
  // Legends by virtual key code; on the wire one array alternating code and legend.
  std::map<std::uint16_t, Legend> keys;

  static constexpr auto kFields = std::make_tuple(field("name", &HostKeyboardLayout::name),
                                                  field("iso", &HostKeyboardLayout::iso),
                                                  field("keys", &HostKeyboardLayout::keys));
  // Used to resend the layout only when it changed.
  friend bool operator==(const HostKeyboardLayout&, const HostKeyboardLayout&) = default;
};

// Average colour of each screen edge as 0x00RRGGBB.
struct EdgeColors {
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;

  static constexpr std::uint32_t rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return (std::uint32_t{red} << 16) | (std::uint32_t{green} << 8) | std::uint32_t{blue};
  }

  static constexpr auto kFields = std::make_tuple(field("top", &EdgeColors::top), field("bottom", &EdgeColors::bottom),
                                                  field("left", &EdgeColors::left), field("right", &EdgeColors::right));
  friend bool operator==(const EdgeColors&, const EdgeColors&) = default;
};

// One interface a wake-on-LAN packet can reach the host through.
struct WakeTarget {
  static constexpr std::string_view kWiFi = "Wi-Fi";
  static constexpr std::string_view kEthernet = "Ethernet";

  std::string mac;                       // "aa:bb:cc:dd:ee:ff", lower case
  std::string ip;                        // dotted IPv4
  std::optional<std::string> broadcast;  // dotted IPv4, when the interface has one
  std::string kind;                      // kWiFi or kEthernet

  static constexpr auto kFields = std::make_tuple(field("mac", &WakeTarget::mac), field("ip", &WakeTarget::ip),
                                                  field("broadcast", &WakeTarget::broadcast),
                                                  field("kind", &WakeTarget::kind));
  friend bool operator==(const WakeTarget&, const WakeTarget&) = default;
};

}  // namespace velorine::protocol

template <>
struct std::hash<velorine::protocol::EdgeColors> {
  std::size_t operator()(const velorine::protocol::EdgeColors& c) const noexcept {
    const std::uint64_t high = (std::uint64_t{c.top} << 32) | c.bottom;
    const std::uint64_t low = (std::uint64_t{c.left} << 32) | c.right;
    const std::size_t h = std::hash<std::uint64_t>{}(high);
    return h ^ (std::hash<std::uint64_t>{}(low) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
