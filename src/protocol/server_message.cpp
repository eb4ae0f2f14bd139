/*
 * Names a message by visiting the variant and reading the held type's kName.
 */
#include "protocol/server_message.h"

namespace velorine::protocol {

std::string_view caseName(const ServerMessage& message) {
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kName; }, message);
}

}  // namespace velorine::protocol
