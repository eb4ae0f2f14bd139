#include "base/base64.h"

#include <array>
#include <bit>
#include <cstring>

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

// `value` as byte `k` of a 32-bit word stored in memory.
constexpr std::uint32_t atByte(std::uint32_t value, int k) {
  return std::endian::native == std::endian::little ? value << (8 * k) : value << (24 - 8 * k);
}
// What a character outside the alphabet puts into its group's word: a fourth byte that no valid group has.
constexpr std::uint32_t kForeign = atByte(1, 3);

// One table per place in a group of four characters: the bits that a character in that place puts into the
// group's three bytes, already where they belong, so that a group is four lookups, three ORs and one store
// of a word (whose fourth byte the next group overwrites).
struct GroupTables {
  std::array<std::array<std::uint32_t, 256>, 4> place{};
  std::array<std::int8_t, 256> reverse{};  // for the short group at the end
};

constexpr GroupTables groupTables(std::string_view alphabet) {
  GroupTables tables;
  tables.reverse = reverse(alphabet);
  for (std::size_t c = 0; c < 256; ++c) {
    const int value = tables.reverse[c];
    if (value < 0) {
      for (auto& place : tables.place) place[c] = kForeign;
      continue;
    }
    const auto v = static_cast<std::uint32_t>(value);
    tables.place[0][c] = atByte(v << 2, 0);
    tables.place[1][c] = atByte(v >> 4, 0) | atByte((v & 0xF) << 4, 1);
    tables.place[2][c] = atByte(v >> 2, 1) | atByte((v & 0x3) << 6, 2);
    tables.place[3][c] = atByte(v, 2);
  }
  return tables;
}
constexpr GroupTables kStandardGroups = groupTables(kStandard);
constexpr GroupTables kUrlSafeGroups = groupTables(kUrlSafe);

// The two characters of every 12-bit value: three bytes are two lookups and two stores of a pair.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable pairTable(std::string_view alphabet) {
  PairTable pairs{};
  for (std::size_t n = 0; n < pairs.size(); ++n) pairs[n] = {alphabet[n >> 6], alphabet[n & 63]};
  return pairs;
}
constexpr PairTable kStandardPairs = pairTable(kStandard);
constexpr PairTable kUrlSafePairs = pairTable(kUrlSafe);

// Written through a pointer into storage sized once: a chunk of a file is 64 KiB, and appending character by
// character checked the capacity for each.
std::string encode(ByteView data, std::string_view alphabet, const PairTable& pairs, bool pad) {
  const std::size_t whole = data.size() / 3;
  const std::size_t rest = data.size() - whole * 3;
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* o = out.data();
  const std::uint8_t* in = data.data();
  for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(o, pairs[n >> 12].data(), 2);
    std::memcpy(o + 2, pairs[n & 0xFFF].data(), 2);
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
// outside the alphabet shows in its group's word.
std::optional<Bytes> decodeUnpadded(std::string_view text, const GroupTables& tables) {
  const std::size_t leftover = text.size() % 4;
  if (leftover == 1) return std::nullopt;
  const std::size_t groups = text.size() / 4;
  Bytes out(groups * 3 + (leftover == 0 ? 0 : leftover - 1));
  const auto group = [&place = tables.place](const char* in) {
    const auto byte = [](char c) { return static_cast<unsigned char>(c); };
    return place[0][byte(in[0])] | place[1][byte(in[1])] | place[2][byte(in[2])] | place[3][byte(in[3])];
  };
  const char* in = text.data();
  std::uint8_t* o = out.data();
  // Every group but the last writes a whole word; the last writes its three bytes.
  for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, o += 3) {
    const std::uint32_t word = group(in);
    if ((word & kForeign) != 0) return std::nullopt;
    std::memcpy(o, &word, sizeof word);
  }
  if (groups > 0) {
    const std::uint32_t word = group(in);
    if ((word & kForeign) != 0) return std::nullopt;
    std::memcpy(o, &word, 3);
    in += 4;
    o += 3;
  }
  if (leftover > 0) {
    const auto value = [&tables](char c) { return static_cast<std::int32_t>(tables.reverse[static_cast<unsigned char>(c)]); };
    const std::int32_t a = value(in[0]), b = value(in[1]), c = leftover == 3 ? value(in[2]) : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const auto n = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6));
    o[0] = static_cast<std::uint8_t>(n >> 16);
    if (leftover == 3) o[1] = static_cast<std::uint8_t>(n >> 8);
  }
  return out;
}

}  // namespace

std::string base64Encode(ByteView data) { return encode(data, kStandard, kStandardPairs, true); }

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decodeUnpadded(text.substr(0, text.size() - padding), kStandardGroups);
}

std::string base64UrlEncode(ByteView data) { return encode(data, kUrlSafe, kUrlSafePairs, false); }

std::optional<Bytes> base64UrlDecode(std::string_view text) { return decodeUnpadded(text, kUrlSafeGroups); }

}  // namespace velorine::base
