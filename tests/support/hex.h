#pragma once

#include <string>

#include "base/bytes.h"

namespace velorine::testing {

// Lower-case hexadecimal, for readable byte comparisons in test failures.
inline std::string hex(base::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace velorine::testing
