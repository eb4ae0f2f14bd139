/*
 * Checks the path from the user's environment to a displayed text: environment variables become a
 * list of preferred languages, the list selects English or Turkish, a table lookup finds the text
 * and formatText inserts the values. Precedence rules are tested on small tables built in place,
 * and the embedded tables are tested for content and for agreement between the languages. Tests
 * that depend on the real environment run in child processes, so their variables don't reach the
 * other tests. The last test builds binary .mo catalogs by hand and damages them to test the
 * parser's checks.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/localization.h"

namespace velorine::protocol {
namespace {

TEST(Localization, LanguageFromPreferredLanguages) {
  struct Case {
    std::vector<std::string> preferred;
    Language expected;
  };
  // The language code ends at "-", "_" or a similar separator and must equal "tr" as a whole,
  // ignoring case: "TR" and "tr_TR@euro" match, "trk" doesn't. Whatever isn't Turkish, an empty
  // list included, gives English.
  const Case cases[] = {
      {{"tr-TR", "en-US"}, Language::turkish},
      {{"en-TR", "tr-TR"}, Language::english},  // only the first entry, and only its language code
      {{"az-AZ"}, Language::english},
      {{"de-DE", "tr-TR"}, Language::english},
      {{}, Language::english},
      {{"tr"}, Language::turkish},
      {{"tr_TR.UTF-8"}, Language::turkish},
      {{"tr_TR@euro"}, Language::turkish},
      {{"TR"}, Language::turkish},
      {{"trk"}, Language::english},
      {{"C"}, Language::english},
      {{""}, Language::english},
  };
  for (const auto& c : cases) {
    // An empty list has no front(), so the failure message needs its own label for that row.
    EXPECT_EQ(chooseInterfaceLanguage(c.preferred), c.expected)
        << (c.preferred.empty() ? "(empty)" : c.preferred.front());
  }
}

TEST(Localization, PreferredLanguagesFromTheDesktopEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::vector<std::string> expected;
    Language language;
  };
  // The entries of LANGUAGE come first, split at colons with empty parts dropped, so "::tr:"
  // yields just "tr". One locale follows, from the first non-empty of LC_ALL, LC_MESSAGES and
  // LANG. In the first row "tr:en" with LANG en_US.UTF-8 gives tr, en, en_US.UTF-8. With nothing
  // set the list stays empty.
  const Case cases[] = {
      {{{"LANGUAGE", "tr:en"}, {"LANG", "en_US.UTF-8"}}, {"tr", "en", "en_US.UTF-8"}, Language::turkish},
      {{{"LANGUAGE", "en_GB:tr"}, {"LANG", "tr_TR.UTF-8"}}, {"en_GB", "tr", "tr_TR.UTF-8"}, Language::english},
      {{{"LC_MESSAGES", "tr_TR.UTF-8"}, {"LANG", "en_US.UTF-8"}}, {"tr_TR.UTF-8"}, Language::turkish},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "tr_TR.UTF-8"}}, {"en_US.UTF-8"}, Language::english},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "tr_TR.UTF-8"}}, {"tr_TR.UTF-8"}, Language::turkish},
      // An explicit C locale switches translations off, LANGUAGE included, as gettext does.
      {{{"LANGUAGE", "tr"}, {"LC_ALL", "C"}}, {"C"}, Language::english},
      {{{"LANGUAGE", "tr"}, {"LANG", "POSIX"}}, {"POSIX"}, Language::english},
      {{{"LANGUAGE", "::tr:"}}, {"tr"}, Language::turkish},
      {{}, {}, Language::english},
  };
  for (const auto& c : cases) {
    // The lookup is passed in, so the rows never read the real environment. nullptr stands for an
    // unset variable, while a variable set to an empty string returns "". The returned pointer
    // belongs to c.env, which isn't modified during the call.
    const auto languages = preferredLanguagesFromEnvironment([&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(languages, c.expected);
    // Uses the list just produced, which ties the two steps together as one path.
    EXPECT_EQ(chooseInterfaceLanguage(languages), c.language);
  }
}

TEST(Localization, FormatText) {
  const std::vector<std::string> two{"Ada's phone", "51700"};
  struct Case {
    const char* pattern;
    const char* expected;
  };
  // Unnumbered placeholders, whether %@, %d or %lld, take the next value as text. %2$@ takes the
  // second value, counting from one, so %0$@ is no placeholder and stays as written, while %3$@ is
  // valid but inserts nothing because there are two values. %% becomes a single percent sign, and
  // a percent sign that starts no placeholder is kept.
  const Case cases[] = {
      {"%@ connected.", "Ada's phone connected."},
      {"Listener stopped: %@. Make sure port %@ is available.",
       "Listener stopped: Ada's phone. Make sure port 51700 is available."},
      {"%2$@ / %1$@", "51700 / Ada's phone"},
      {"Restore desktop windows (%lld)", "Restore desktop windows (Ada's phone)"},
      {"100%% sure, %d", "100% sure, Ada's phone"},
      {"100% sure", "100% sure"},
      {"ends with %", "ends with %"},
      {"%@ %@ %@", "Ada's phone 51700 "},  // a missing argument inserts nothing
      {"%3$@|%0$@", "|%0$@"},
      {"values are never re-read: %@", "values are never re-read: Ada's phone"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatText(c.pattern, two), c.expected) << c.pattern;
  // An inserted value that looks like a placeholder stays as it is.
  const std::vector<std::string> tricky{"%@%%"};
  EXPECT_EQ(formatText("[%@]", tricky), "[%@%%]");
}

// The message lookup's order of precedence, on a small set of tables.
TEST(Localization, MessageLookupFallsBackFromMessageTableToDefaultTableToText) {
  // "both" has a different value in each English table, so the result shows which table answered.
  const StringTables tables({
      {kMessageTable, Language::english, {{"both", "from messages"}, {"messages only", "from messages"}}},
      {kDefaultTable, Language::english, {{"both", "from default"}, {"default only", "from default"}}},
      {kMessageTable, Language::turkish, {{"both", "iletilerden"}}},
  });
  EXPECT_EQ(tables.localizedMessage("both", Language::english), "from messages");
  EXPECT_EQ(tables.localizedMessage("messages only", Language::english), "from messages");
  EXPECT_EQ(tables.localizedMessage("default only", Language::english), "from default");
  EXPECT_EQ(tables.localizedMessage("neither", Language::english), "neither");
  EXPECT_EQ(tables.localizedMessage("both", Language::turkish), "iletilerden");
  // No Turkish default table at all: the text itself.
  EXPECT_EQ(tables.localizedMessage("default only", Language::turkish), "default only");
}

TEST(Localization, EmbeddedTablesInBothLanguages) {
  // Collects the pairs that exist, so the loop below can report each missing combination of table
  // and language by name.
  std::set<std::pair<std::string, Language>> present;
  for (const auto& table : StringTables::embedded().tables()) present.emplace(std::string(table.name), table.language);
  for (const auto name : {kInterfaceTable, kMessageTable, kDefaultTable}) {
    EXPECT_TRUE(present.contains({std::string(name), Language::english})) << name;
    EXPECT_TRUE(present.contains({std::string(name), Language::turkish})) << name;
  }

  // Expected Turkish text is spelled as UTF-8 byte escapes, because the comparison is made on
  // bytes.
  EXPECT_EQ(interfaceText("%@ connected.", Language::turkish, {"Ada"}), "Ada ba\xC4\x9Fland\xC4\xB1.");
  EXPECT_EQ(interfaceText("%@ connected.", Language::english, {"Ada"}), "Ada connected.");
  EXPECT_EQ(interfaceText("Listener stopped: %@. Make sure port %@ is available.", Language::turkish,
                          {"address in use", "51700"}),
            "Dinleyici durdu: address in use. 51700 numaral\xC4\xB1 ba\xC4\x9Flant\xC4\xB1 noktas\xC4\xB1n\xC4\xB1n "
            "bo\xC5\x9F oldu\xC4\x9Fundan emin ol.");
  // A key missing from the table: the English text with its values inserted.
  EXPECT_EQ(interfaceText("Resumed %@ after %@.", Language::turkish, {"a", "b"}), "Resumed a after b.");

  const char* unknown = "Bu metin hi\xC3\xA7 bir tabloda yok.";
  EXPECT_EQ(localizedMessage(unknown, Language::english), unknown);
  EXPECT_EQ(localizedMessage(unknown, Language::turkish), unknown);
  // The keys of the message texts are themselves Turkish: English needs a translation, while in
  // Turkish this one reads the same as its key.
  EXPECT_EQ(localizedMessage("Telefon yan\xC4\xB1t vermiyor; tu\xC5\x9Flar b\xC4\xB1rak\xC4\xB1ld\xC4\xB1.",
                             Language::english),
            "The phone stopped responding; its held keys were released.");
  EXPECT_EQ(localizedMessage("Telefon yan\xC4\xB1t vermiyor; tu\xC5\x9Flar b\xC4\xB1rak\xC4\xB1ld\xC4\xB1.",
                             Language::turkish),
            "Telefon yan\xC4\xB1t vermiyor; tu\xC5\x9Flar b\xC4\xB1rak\xC4\xB1ld\xC4\xB1.");
}

// Every fixed Turkish text that reaches the event log (the server's own log lines, the privacy curtain's
// refusals, the disconnect-action reports) reads in English when the interface is English.
TEST(Localization, EveryLoggedTurkishTextHasAnEnglishTranslation) {
  const std::vector<std::string_view> logged = {
      "Telefon yanıt vermiyor; tuşlar bırakıldı.",
      "Gizlilik modu açıldı: Mac ekranı karartıldı, ses kapatıldı.",
      "Gizlilik modu telefondan kapatıldı.",
      "Mac'te klavye veya fare kullanıldı: gizlilik modu kapandı, Mac kilitlendi.",
      "Mac'te klavye veya fare kullanıldı ama Mac kilitlenemedi; perde açık kaldı.",
      "Mac'te Erişilebilirlik izni yok. Gizlilik modu, Mac'in başına biri geçerse kilitleyebilmek için bu izne "
      "ihtiyaç duyar.",
      "Mac'in klavyesi ve faresi izlenemedi; gizlilik modu güvenle açılamaz.",
      "Gizlilik modu açık ama Mac'in sesi kapatılamadı (bu ses çıkışı desteklemiyor). Mac'ten ses duyulabilir.",
      "Pencere eski boyutuna döndü.",
      "Mac'in kilidi telefondan açıldı.",
      "Telefondan kilit açma denemesi başarısız.",
      "iPhone bağlantısı koptu. Mac kilitlendi.",
      "Kilit komutu gönderildi ancak Mac\u2019in kilitlendiği doğrulanamadı.",
      "Bağlantı kesildiğinde Mac zaten kilitliydi.",
      "Ekranı uyutma komutu tamamlandı.",
      "Ekranı uyutma komutu başarısız oldu.",
  };
  for (const auto text : logged) {
    // The checks below don't stop the loop, so the trace is what tells which text a failure
    // belongs to.
    SCOPED_TRACE(text);
    const std::string english = localizedMessage(text, Language::english);
    const std::string turkish = localizedMessage(text, Language::turkish);
    // A text without a translation is returned unchanged, so a result that differs from the key
    // proves that an English entry was found.
    EXPECT_NE(english, text);
    // The phone's texts speak of the Mac; this computer's own event log calls it the computer.
    EXPECT_EQ(english.find("Mac"), std::string::npos) << english;
    // The Turkish lookup has work to do as well: keys that mention the Mac need a reworded Turkish
    // entry, and the remaining keys must come back as they are.
    EXPECT_EQ(turkish.find("Mac"), std::string::npos) << turkish;
    if (std::string_view(text).find("Mac") == std::string_view::npos) EXPECT_EQ(turkish, text);
  }
}

// Counts the placeholders of a text, by position ("%@" takes the next one, "%2$@" the second).
std::multiset<std::size_t> placeholders(std::string_view text) {
  // Positions are counted from zero, and a multiset ignores order but keeps repeats. "%2$@ / %1$@"
  // gives {0, 1}, the same as "%@ / %@", so a translation may reorder its values but can't use one
  // twice unnoticed.
  std::multiset<std::size_t> found;
  std::size_t next = 0;
  // The bound leaves room for the character after "%", so a percent sign at the very end isn't
  // counted and an empty text skips the loop.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Steps over both characters; otherwise the second "%" of "%%@" would be taken for the start
    // of a placeholder.
    if (text[i + 1] == '%') {
      ++i;
      continue;
    }
    // One digit from 1 to 9 followed by "$" names a position. The length is tested before text[i +
    // 2] is read.
    if (text[i + 1] >= '1' && text[i + 1] <= '9' && i + 2 < text.size() && text[i + 2] == '$') {
      found.insert(static_cast<std::size_t>(text[i + 1] - '1'));
    } else {
      // What follows the "%" isn't examined further, so "%d" and "%lld" count in the same way as
      // "%@". Numbered placeholders don't advance the counter.
      found.insert(next++);
    }
  }
  return found;
}

// Every key is in both languages of its table, and no translation drops, adds or repeats a value.
TEST(Localization, TablesAgreeAcrossLanguages) {
  const auto& tables = StringTables::embedded().tables();
  for (const auto& table : tables) {
    // Tables of both languages are visited, so a key that exists on one side only is caught
    // whichever side that is.
    const Language other = table.language == Language::english ? Language::turkish : Language::english;
    for (const auto& entry : table.entries) {
      SCOPED_TRACE(std::string(table.name) + "/" + std::string(languageCode(table.language)) + ": " +
                   std::string(entry.key));
      // Uses find rather than the message lookup, since the latter returns the text itself for a
      // missing key and would hide the gap.
      EXPECT_TRUE(StringTables::embedded().find(table.name, entry.key, other)) << "missing in the other language";
      EXPECT_FALSE(entry.value.empty());
      // In the interface table the key is the English pattern itself, so each value can be
      // compared directly with its key.
      if (table.name == kInterfaceTable) EXPECT_EQ(placeholders(entry.value), placeholders(entry.key));
    }
  }
}

// The default table holds the file-transfer texts; they are Turkish whatever the interface language.
TEST(Localization, TransferTextsAreTurkishWhileTheInterfaceIsEnglish) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, so the environment is read anew
  // The block runs in a child process, where a failed expectation wouldn't be counted by the
  // parent, so the results are gathered in ok and reported as the exit code. LANGUAGE comes before
  // LANG, which makes the interface English although LANG is Turkish. Some letters in the expected
  // strings are written as escapes, such as \x65 for "e", because a hex escape also takes in any
  // hex digits that follow it.
  EXPECT_EXIT(
      {
        setenv("LANGUAGE", "en_US", 1);
        setenv("LC_ALL", "", 1);
        setenv("LC_MESSAGES", "", 1);
        setenv("LANG", "tr_TR.UTF-8", 1);
        bool ok = interfaceLanguage() == Language::english;
        ok = ok && localizedTurkish("Transfer timed out.") == "Aktar\xC4\xB1m zaman a\xC5\x9F\xC4\xB1m\xC4\xB1na "
                                                              "u\xC4\x9Frad\xC4\xB1.";
        ok = ok && localizedTurkish("Invalid file chunk.") == "Ge\xC3\xA7\x65rsiz dosya par\xC3\xA7\x61s\xC4\xB1.";
        ok = ok && interfaceText("File received: %@", {"a.txt"}) == "File received: a.txt";
        ok = ok && localizedMessage("Pencere eski boyutuna d\xC3\xB6nd\xC3\xBC.") ==
                       "The window was restored to its previous size.";
        // The lookups never touch the process locale.
        ok = ok && std::string(std::setlocale(LC_ALL, nullptr)) == "C";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // A second child starts from the parent's environment, without the variables set above. The
  // empty LANGUAGE counts as unset, so LC_ALL decides and the interface becomes Turkish.
  EXPECT_EXIT(
      {
        setenv("LANGUAGE", "", 1);
        setenv("LC_ALL", "tr_TR.UTF-8", 1);
        bool ok = interfaceLanguage() == Language::turkish;
        ok = ok && interfaceText("File received: %@", {"a.txt"}) == "Dosya al\xC4\xB1nd\xC4\xB1: a.txt";
        ok = ok && localizedTurkish("Transfer timed out.") == "Aktar\xC4\xB1m zaman a\xC5\x9F\xC4\xB1m\xC4\xB1na "
                                                              "u\xC4\x9Frad\xC4\xB1.";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Builds a .mo image: magic, revision, count, the two descriptor tables, then the strings.
std::vector<unsigned char> moImage(const std::vector<std::pair<std::string, std::string>>& entries, bool bigEndian) {
  std::vector<unsigned char> out;
  // Appends a 32-bit number in the chosen byte order. The shifts run 24, 16, 8, 0 for big-endian
  // and 0, 8, 16, 24 for little-endian, so the magic number starts with 0xde in a little-endian
  // image.
  const auto word = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) {
      const int shift = bigEndian ? 24 - 8 * k : 8 * k;
      out.push_back(static_cast<unsigned char>(v >> shift));
    }
  };
  const auto n = static_cast<std::uint32_t>(entries.size());
  // The magic number is written in the same byte order as the rest, which is how a reader can tell
  // the two orders apart.
  word(0x950412de);
  word(0);
  word(n);
  // The header is seven words, 28 bytes, and the key descriptors follow it directly. With 8 bytes
  // for each descriptor, two entries put the value descriptors at 28 + 16 = 44. The last two
  // header words describe the optional hash table, left empty here.
  word(28);
  word(28 + 8 * n);
  word(0);
  word(0);
  // The strings begin after both descriptor tables, at 28 + 32 = 60 for two entries. This must
  // match where they are appended at the end.
  std::uint32_t offset = 28 + 16 * n;
  std::string strings;
  // The first pass writes the descriptors of the keys and the second those of the values, while
  // the strings collect in the same order.
  for (int side = 0; side < 2; ++side) {
    for (const auto& [key, value] : entries) {
      const auto& s = side == 0 ? key : value;
      // A descriptor holds the length without the closing NUL, then the offset from the start of
      // the image. The offset must be taken before the string is appended.
      word(static_cast<std::uint32_t>(s.size()));
      word(offset + static_cast<std::uint32_t>(strings.size()));
      strings += s;
      strings += '\0';
    }
  }
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

TEST(Localization, CatalogImages) {
  // The entry with the empty key carries the catalog's metadata. It also comes first in sorted
  // order, which the format requires of its keys.
  const std::vector<std::pair<std::string, std::string>> entries{
      {"", "Content-Type: text/plain; charset=UTF-8\n"}, {"Sharing started.", "Payla\xC5\x9F\xC4\xB1m ba\xC5\x9Flad\xC4\xB1."}};
  for (const bool bigEndian : {false, true}) {
    const auto image = moImage(entries, bigEndian);
    const auto parsed = detail::parseMoCatalog(image);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 1U);  // the header entry is left out
    EXPECT_EQ((*parsed)[0].key, "Sharing started.");
    EXPECT_EQ((*parsed)[0].value, entries[1].second);
  }

  auto image = moImage(entries, false);
  // The fifth header word, the offset of the value table, ends at byte 20, so 19 bytes cut it
  // short.
  EXPECT_FALSE(detail::parseMoCatalog(std::span(image).first(19)));
  EXPECT_FALSE(detail::parseMoCatalog(std::span(image).first(image.size() - 1)));  // last string loses its NUL
  auto badMagic = image;
  // Changes 0xde to 0xdf, so the number matches the magic in neither byte order.
  badMagic[0] ^= 1;
  EXPECT_FALSE(detail::parseMoCatalog(badMagic));
  auto hugeCount = image;
  // Byte 11 is the top byte of the little-endian count, which becomes 0x7f000002. Eight bytes for
  // each of that many entries no longer fits in 32 bits, so the size check must not wrap around.
  hugeCount[11] = 0x7f;
  EXPECT_FALSE(detail::parseMoCatalog(hugeCount));
  auto farString = image;
  // The second key's descriptor covers bytes 36 to 43, with its offset in the last four, so byte
  // 43 is the offset's top byte.
  farString[28 + 8 + 7] = 0x7f;  // offset of the second key far past the end
  EXPECT_FALSE(detail::parseMoCatalog(farString));
}

}  // namespace
}  // namespace velorine::protocol
