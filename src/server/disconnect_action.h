#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace velorine::server {

// What the host does when the phone has been gone for the chosen delay. The raw texts are what the
// settings file stores.
enum class DisconnectAction { none, sleepDisplay, lock };

inline constexpr std::array<std::pair<DisconnectAction, std::string_view>, 3> kDisconnectActionNames{{
    {DisconnectAction::none, "none"},
    {DisconnectAction::sleepDisplay, "sleepDisplay"},
    {DisconnectAction::lock, "lock"},
}};

constexpr std::string_view rawValue(DisconnectAction action) {
  for (const auto& [value, name] : kDisconnectActionNames) {
    if (value == action) return name;
  }
  return {};
}

// Exact, case-sensitive; anything else is no action value.
constexpr std::optional<DisconnectAction> disconnectActionFromRaw(std::string_view raw) {
  for (const auto& [value, name] : kDisconnectActionNames) {
    if (name == raw) return value;
  }
  return std::nullopt;
}

}  // namespace velorine::server
