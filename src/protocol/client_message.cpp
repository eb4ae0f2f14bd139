/*
 * Each function visits the variant and reads a static constant of the held case, so every case
 * must define both constants.
 */
#include "protocol/client_message.h"

namespace velorine::protocol {

bool allowedOn(const ClientMessage& message, ConnectionKind kind) {
  return std::visit([kind](const auto& m) { return std::decay_t<decltype(m)>::kSenders.contains(kind); }, message);
}

std::string_view caseName(const ClientMessage& message) {
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kName; }, message);
}

}  // namespace velorine::protocol
