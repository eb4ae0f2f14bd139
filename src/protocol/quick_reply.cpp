/*
 * Builds refused and failed replies, names displays that have no name of their own, and hashes
 * RemoteApp. Both builders set message, which is what makes succeeded() return false.
 */
#include "protocol/quick_reply.h"

#include <string_view>
#include <utility>

namespace velorine::protocol {

std::string fallbackDisplayName(std::uint32_t id) { return "Ekran " + std::to_string(id); }

QuickReply QuickReply::refused(QuickStatusCode code) {
  QuickReply reply;
  reply.statusCode = std::string(quickStatusCodeText(code));
  reply.message = std::string(quickStatusMessage(code));
  return reply;
}

// Even an empty string marks the reply as failed, because succeeded() tests presence, not content.
QuickReply QuickReply::failed(std::string message) {
  QuickReply reply;
  reply.message = std::move(message);
  return reply;
}

}  // namespace velorine::protocol

std::size_t std::hash<velorine::protocol::RemoteApp>::operator()(const velorine::protocol::RemoteApp& app) const noexcept {
  std::size_t seed = 0;
  const auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::string>{}(app.id));
  mix(std::hash<std::string>{}(app.name));
  // Mixed separately so that an absent icon and an empty one feed different input into the hash.
  mix(app.icon.has_value());
  if (app.icon) {
    mix(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(app.icon->data()), app.icon->size())));
  }
  mix(app.running);
  return seed;
}
