#pragma once

// The host's own interface runs in English or Turkish, chosen once from the user's first preferred
// language. Texts are looked up in string tables that are compiled into the program from gettext PO files
// (resources/l10n/<table>/<language>.po), so the lookup works wherever the program runs from and never
// touches the process locale: switching the C locale to Turkish would change number formatting and the
// case mapping of 'i' for the whole process.
//
// Tables:
//   "MacTandrel"       interface texts and the server's built log lines; keys are the English texts, with
//                      "%@" where a value is inserted.
//   "TandrelMessages"  the event log's message table: the texts that reach the log as they were written
//                      (mostly the Turkish texts also sent to the phone), translated for the interface.
//   "Localizable"      the default table; holds the file-transfer texts, which are always shown in Turkish.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velorine::protocol {

enum class Language { english, turkish };

inline constexpr std::string_view kInterfaceTable = "MacTandrel";
inline constexpr std::string_view kMessageTable = "TandrelMessages";
inline constexpr std::string_view kDefaultTable = "Localizable";

// "en" or "tr": the name of the language's catalogs.
std::string_view languageCode(Language language);

// Turkish when the identifier's language code is "tr" (tr, tr-TR, tr_TR.UTF-8, tr_TR@euro), else English.
Language supportedLanguage(std::string_view identifier);

// The interface language for an ordered list of preferred languages: only the first entry counts; English
// for an empty list.
Language chooseInterfaceLanguage(std::span<const std::string> preferredLanguages);

// The desktop's preferred languages, most wanted first: the entries of LANGUAGE (a colon-separated list),
// then the messages locale (the first set of LC_ALL, LC_MESSAGES, LANG). As in gettext, LANGUAGE is
// ignored when the messages locale is explicitly "C" or "POSIX". `getenv` is injectable for tests.
using EnvironmentLookup = std::function<const char*(const char*)>;
std::vector<std::string> preferredLanguagesFromEnvironment(const EnvironmentLookup& getenv);

// The interface language of this process: read from the environment on first use (thread-safe) and never
// changed afterwards.
Language interfaceLanguage();

namespace detail {
struct CatalogEntry {
  std::string_view key;
  std::string_view value;
};
}  // namespace detail

// A set of string tables, each a table name and language with its entries. The program's own set is
// `embedded()`; tests build small sets of their own.
class StringTables {
 public:
  struct Table {
    std::string_view name;
    Language language = Language::english;
    std::vector<detail::CatalogEntry> entries;  // the views must outlive the set
  };

  explicit StringTables(std::vector<Table> tables);

  // The tables compiled into the program, loaded on first use (thread-safe).
  static const StringTables& embedded();

  std::optional<std::string_view> find(std::string_view table, std::string_view key, Language language) const;

  // The event log's lookup: the message table's translation; failing that, the default table's; failing
  // that, the text unchanged.
  std::string localizedMessage(std::string_view text, Language language) const;

  const std::vector<Table>& tables() const { return tables_; }

 private:
  std::vector<Table> tables_;  // entries sorted by key
};

// The translation of `key` in `table` for `language`, or none when the table has no entry.
std::optional<std::string_view> findLocalizedString(std::string_view table, std::string_view key, Language language);

// The translation, or `key` itself when the table has no entry.
std::string localizedString(std::string_view table, std::string_view key, Language language);

// Replaces each placeholder of `pattern` by an argument: "%@" (also "%lld", "%ld", "%d") takes the next
// argument, "%2$@" the second; "%%" is a percent sign. A missing argument inserts nothing; any other '%'
// stays as it is.
std::string formatText(std::string_view pattern, std::span<const std::string> arguments);

// An interface text: `key` looked up in "MacTandrel" in `language`, with `arguments` inserted. A key
// without an entry gives the English text with the values inserted.
std::string interfaceText(std::string_view key, Language language, std::initializer_list<std::string> arguments = {});
// The same in the interface language.
std::string interfaceText(std::string_view key, std::initializer_list<std::string> arguments = {});

// The event log's lookup over the program's tables (see StringTables::localizedMessage).
std::string localizedMessage(std::string_view text, Language language);
// The same in the interface language.
std::string localizedMessage(std::string_view text);

// The default table in Turkish, whatever the interface language: for the file-transfer texts.
std::string localizedTurkish(std::string_view text);

namespace detail {

// One compiled catalog (GNU .mo bytes), linked in from the generated resources library.
struct EmbeddedCatalog {
  std::string_view table;
  std::string_view language;
  const unsigned char* data;
  std::size_t size;
};
std::span<const EmbeddedCatalog> embeddedCatalogs();

// Reads the entries of a .mo image; none when the image is malformed. The header entry (empty key) is
// left out. Views point into `image`.
std::optional<std::vector<CatalogEntry>> parseMoCatalog(std::span<const unsigned char> image);

}  // namespace detail

}  // namespace velorine::protocol
