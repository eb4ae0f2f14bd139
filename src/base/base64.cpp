#include "base/base64.h"

#include <array>

namespace velorine::base {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlSafeReverse = reverse(kUrlSafe);

// Written through a pointer into storage sized once: a chunk of a file is 64 KiB, and appending character by
// character checked the capacity for each.
std::string encode(ByteView data, std::string_view alphabet, bool pad) {
  const std::size_t whole = data.size() / 3;
  const std::size_t rest = data.size() - whole * 3;
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* o = out.data();
  const std::uint8_t* in = data.data();
  for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = alphabet[(n >> 18) & 63];
    o[1] = alphabet[(n >> 12) & 63];
    o[2] = alphabet[(n >> 6) & 63];
    o[3] = alphabet[n & 63];
  }
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{in[0]} << 16;
    if (rest == 2) n |= std::uint32_t{in[1]} << 8;
    *o++ = alphabet[(n >> 18) & 63];
    *o++ = alphabet[(n >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(n >> 6) & 63];
    if (pad) {
      for (std::size_t k = rest; k < 3; ++k) *o++ = '=';
    }
  }
  return out;
}

// Decodes unpadded groups; `text` holds only alphabet characters. A single leftover character cannot
// carry a byte and is refused. Whole groups of four go at once into storage sized once; a character
// outside the alphabet has a negative value, which shows in the group's combined bits.
std::optional<Bytes> decodeUnpadded(std::string_view text, const std::array<std::int8_t, 256>& table) {
  const std::size_t leftover = text.size() % 4;
  if (leftover == 1) return std::nullopt;
  const std::size_t groups = text.size() / 4;
  Bytes out(groups * 3 + (leftover == 0 ? 0 : leftover - 1));
  const auto value = [&table](char c) { return static_cast<std::int32_t>(table[static_cast<unsigned char>(c)]); };
  const char* in = text.data();
  std::uint8_t* o = out.data();
  for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
    const std::int32_t a = value(in[0]), b = value(in[1]), c = value(in[2]), d = value(in[3]);
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto n = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    o[0] = static_cast<std::uint8_t>(n >> 16);
    o[1] = static_cast<std::uint8_t>(n >> 8);
    o[2] = static_cast<std::uint8_t>(n);
  }
  if (leftover > 0) {
    const std::int32_t a = value(in[0]), b = value(in[1]), c = leftover == 3 ? value(in[2]) : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const auto n = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6));
    o[0] = static_cast<std::uint8_t>(n >> 16);
    if (leftover == 3) o[1] = static_cast<std::uint8_t>(n >> 8);
  }
  return out;
}

}  // namespace

std::string base64Encode(ByteView data) { return encode(data, kStandard, true); }

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decodeUnpadded(text.substr(0, text.size() - padding), kStandardReverse);
}

std::string base64UrlEncode(ByteView data) { return encode(data, kUrlSafe, false); }

std::optional<Bytes> base64UrlDecode(std::string_view text) { return decodeUnpadded(text, kUrlSafeReverse); }

}  // namespace velorine::base
