#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velorine::base {

// A 128-bit identifier written as 8-4-4-4-12 hexadecimal digits.
class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) identifier from the secure generator.
  static Uuid random();
  // Accepts upper-case or lower-case digits in the 8-4-4-4-12 layout, nothing else.
  static std::optional<Uuid> parse(std::string_view text);

  // Upper-case digits, as the phone expects them.
  std::string toString() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace velorine::base
