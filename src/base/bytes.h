#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velorine::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes toBytes(std::string_view text) {
  auto view = asBytes(text);
  return {view.begin(), view.end()};
}

// Fills `count` bytes from the system's cryptographically secure generator (OpenSSL's RAND_bytes). If the
// generator fails, which never happens on a healthy system, the process stops.
Bytes secureRandomBytes(std::size_t count);

}  // namespace velorine::base
