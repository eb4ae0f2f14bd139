/*
 * Visits the variant to read what its six cases share.
 */
#include "protocol/transfer_message.h"

namespace velorine::protocol {

const base::Uuid& transferID(const TransferMessage& message) {
  // Without the explicit reference return type, this would return a dangling copy.
  return std::visit([](const auto& m) -> const base::Uuid& { return m.id; }, message);
}

std::string_view caseName(const TransferMessage& message) {
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kName; }, message);
}

}  // namespace velorine::protocol
