/*
 * Turns a text key into the English or Turkish string to show. The compiled .mo images are parsed
 * once into tables of views, StringTables sorts each table by key and answers by binary search,
 * and formatText puts the arguments into the pattern that was found. The interface language is
 * also settled once, from environment variables, and the overloads without a language parameter
 * use it. Lookups that return a whole string fall back to the key or text they were given, so a
 * missing translation still shows something readable.
 */
#include "protocol/localization.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace velorine::protocol {
namespace {

// First word of a .mo image. The byte order in which it reads back as this value is the byte order
// of the other numbers in the image.
constexpr std::uint32_t kMoMagic = 0x950412deU;

// Folds A to Z alone and leaves other bytes as they are, so the result does not depend on the C
// locale as std::tolower does.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsAsciiCaseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::optional<Language> languageFromCode(std::string_view code) {
  if (code == "en") return Language::english;
  if (code == "tr") return Language::turkish;
  return std::nullopt;
}

// An unusable catalog is reported and skipped while the rest still load. The entries are views
// into the catalog's bytes; no text is copied.
std::vector<StringTables::Table> loadEmbeddedTables() {
  std::vector<StringTables::Table> tables;
  for (const auto& embedded : detail::embeddedCatalogs()) {
    const auto language = languageFromCode(embedded.language);
    auto entries = detail::parseMoCatalog({embedded.data, embedded.size});
    if (!language || !entries) {
      // Only a broken build can get here; the texts then show in English rather than not at all.
      std::fprintf(stderr, "velorine: string table %.*s/%.*s is unusable\n", static_cast<int>(embedded.table.size()),
                   embedded.table.data(), static_cast<int>(embedded.language.size()), embedded.language.data());
      continue;
    }
    tables.push_back({embedded.table, *language, std::move(*entries)});
  }
  return tables;
}

// Reads the argument index of a placeholder starting after '%'; returns the length consumed, 0 if none.
std::size_t parsePlaceholder(std::string_view rest, std::optional<std::size_t>& position) {
  std::size_t i = 0;
  std::size_t number = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 4) number = number * 10 + (rest[i++] - '0');
  // Digits count only as an argument number closed by '$': "2$@" gives position 1 and length 3,
  // while "5d" is no placeholder. Zero is refused because number - 1 would wrap. The digit loop
  // stops after four, so number stays at or below 9999.
  if (i > 0) {
    if (i >= rest.size() || rest[i] != '$' || number == 0) return 0;
    position = number - 1;
    ++i;
  }
  // The position may already be set when no conversion matches, so callers must test the returned
  // length first.
  for (std::string_view conversion : {"@", "lld", "ld", "d"}) {
    if (rest.substr(i).starts_with(conversion)) return i + conversion.size();
  }
  return 0;
}

// Does no bounds check: offset + 4 must lie within the image. Bytes are widened to unsigned 32
// bits before shifting, because a promoted int could overflow at a shift of 24.
std::uint32_t readWord(std::span<const unsigned char> image, std::size_t offset, bool bigEndian) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(image[offset + k]); };
  return bigEndian ? (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) : (b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0));
}

}  // namespace

std::string_view languageCode(Language language) { return language == Language::turkish ? "tr" : "en"; }

Language supportedLanguage(std::string_view identifier) {
  // "tr_TR.UTF-8" is cut to "tr". Without a separator, end is npos and the whole identifier is
  // compared, so "tra" is not taken for Turkish.
  const auto end = identifier.find_first_of("-_.@");
  return equalsAsciiCaseless(identifier.substr(0, end), "tr") ? Language::turkish : Language::english;
}

Language chooseInterfaceLanguage(std::span<const std::string> preferredLanguages) {
  return preferredLanguages.empty() ? Language::english : supportedLanguage(preferredLanguages.front());
}

std::vector<std::string> preferredLanguagesFromEnvironment(const EnvironmentLookup& getenv) {
  const auto read = [&](const char* name) -> std::string_view {
    const char* value = getenv(name);
    return value ? std::string_view(value) : std::string_view();
  };
  std::string_view messagesLocale;
  // An empty variable counts as unset: with LC_ALL empty and LANG set to "tr_TR.UTF-8", LANG
  // decides.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    messagesLocale = read(name);
    if (!messagesLocale.empty()) break;
  }

  std::vector<std::string> languages;
  // The comparison is exact, so a locale such as "C.UTF-8" still lets LANGUAGE take part.
  if (messagesLocale != "C" && messagesLocale != "POSIX") {
    std::string_view list = read("LANGUAGE");
    while (!list.empty()) {
      const auto colon = list.find(':');
      const auto entry = list.substr(0, colon);
      if (!entry.empty()) languages.emplace_back(entry);
      // The npos case needs its own branch: npos + 1 wraps to 0, which would restart the list
      // forever. Empty entries are dropped, so "tr::en" yields "tr" and "en".
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
  }
  if (!messagesLocale.empty()) languages.emplace_back(messagesLocale);
  return languages;
}

Language interfaceLanguage() {
  static const Language language =
      chooseInterfaceLanguage(preferredLanguagesFromEnvironment([](const char* name) { return std::getenv(name); }));
  return language;
}

StringTables::StringTables(std::vector<Table> tables) : tables_(std::move(tables)) {
  for (auto& table : tables_) {
    // find relies on this order for its binary search. The sort is stable, so among duplicate keys
    // the entry given first is the one found.
    std::stable_sort(table.entries.begin(), table.entries.end(),
                     [](const auto& a, const auto& b) { return a.key < b.key; });
  }
}

const StringTables& StringTables::embedded() {
  static const StringTables instance(loadEmbeddedTables());
  return instance;
}

std::optional<std::string_view> StringTables::find(std::string_view table, std::string_view key,
                                                   Language language) const {
  for (const auto& t : tables_) {
    if (t.name != table || t.language != language) continue;
    const auto it = std::lower_bound(t.entries.begin(), t.entries.end(), key,
                                     [](const auto& entry, std::string_view k) { return entry.key < k; });
    // lower_bound stops at the first entry not less than the key, which may be a different key or
    // the end.
    if (it != t.entries.end() && it->key == key) return it->value;
    // The first table with this name and language settles the lookup; a later one with the same
    // pair is not searched.
    return std::nullopt;
  }
  return std::nullopt;
}

std::string StringTables::localizedMessage(std::string_view text, Language language) const {
  const auto fallback = find(kDefaultTable, text, language).value_or(text);
  return std::string(find(kMessageTable, text, language).value_or(fallback));
}

std::optional<std::string_view> findLocalizedString(std::string_view table, std::string_view key, Language language) {
  return StringTables::embedded().find(table, key, language);
}

std::string localizedString(std::string_view table, std::string_view key, Language language) {
  return std::string(findLocalizedString(table, key, language).value_or(key));
}

std::string formatText(std::string_view pattern, std::span<const std::string> arguments) {
  std::string out;
  out.reserve(pattern.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 >= pattern.size()) {
      out += pattern[i];
      continue;
    }
    if (pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::optional<std::size_t> position;
    const auto length = parsePlaceholder(pattern.substr(i + 1), position);
    if (length == 0) {
      out += '%';
      continue;
    }
    const auto index = position.value_or(next++);
    // The argument is appended without being scanned again, so a '%' inside it stays literal.
    if (index < arguments.size()) out += arguments[index];
    // Leaves i on the placeholder's last character, and the loop's increment steps past it: "%2$@"
    // at 0 has length 3, so i becomes 3, then 4.
    i += length;
  }
  return out;
}

std::string interfaceText(std::string_view key, Language language, std::initializer_list<std::string> arguments) {
  const auto pattern = findLocalizedString(kInterfaceTable, key, language).value_or(key);
  return formatText(pattern, std::span<const std::string>(arguments.begin(), arguments.size()));
}

std::string interfaceText(std::string_view key, std::initializer_list<std::string> arguments) {
  return interfaceText(key, interfaceLanguage(), arguments);
}

std::string localizedMessage(std::string_view text, Language language) {
  return StringTables::embedded().localizedMessage(text, language);
}

std::string localizedMessage(std::string_view text) { return localizedMessage(text, interfaceLanguage()); }

std::string localizedTurkish(std::string_view text) { return localizedString(kDefaultTable, text, Language::turkish); }

namespace detail {

std::optional<std::vector<CatalogEntry>> parseMoCatalog(std::span<const unsigned char> image) {
  // The five 32-bit words read below take 20 bytes.
  if (image.size() < 20) return std::nullopt;
  bool bigEndian = false;
  if (readWord(image, 0, false) != kMoMagic) {
    if (readWord(image, 0, true) != kMoMagic) return std::nullopt;
    bigEndian = true;
  }
  if ((readWord(image, 4, bigEndian) >> 16) != 0) return std::nullopt;  // major revision 0 only
  // Held in 64 bits so that the sums and products of 32-bit values below cannot wrap.
  const std::uint64_t count = readWord(image, 8, bigEndian);
  const std::uint64_t keysAt = readWord(image, 12, bigEndian);
  const std::uint64_t valuesAt = readWord(image, 16, bigEndian);
  // Each descriptor is 8 bytes, a length and an offset: two keys at 28 need an image of at least
  // 44 bytes. This also bounds count before it is used to reserve memory.
  if (keysAt + count * 8 > image.size() || valuesAt + count * 8 > image.size()) return std::nullopt;

  // Each string is given by length and offset and is followed by a NUL that the length leaves out.
  const auto stringAt = [&](std::uint64_t descriptor) -> std::optional<std::string_view> {
    const std::uint64_t length = readWord(image, descriptor, bigEndian);
    const std::uint64_t offset = readWord(image, descriptor + 4, bigEndian);
    // Equality is refused too, since the NUL itself must lie inside: offset 95 with length 5 needs
    // byte 100, which a 100-byte image lacks.
    if (offset + length >= image.size() || image[offset + length] != 0) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(image.data() + offset), length);
  };

  std::vector<CatalogEntry> entries;
  entries.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto key = stringAt(keysAt + i * 8);
    const auto value = stringAt(valuesAt + i * 8);
    // One bad string rejects the whole catalog rather than leaving a partial table.
    if (!key || !value) return std::nullopt;
    if (key->empty()) continue;  // the catalog's header
    // Plural entries hold several NUL-separated forms; the tables use none, so the first form stands.
    entries.push_back({key->substr(0, key->find('\0')), value->substr(0, value->find('\0'))});
  }
  return entries;
}

}  // namespace detail

}  // namespace velorine::protocol
