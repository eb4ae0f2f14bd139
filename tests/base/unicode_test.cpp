#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"

namespace velorine::base {
namespace {

TEST(Unicode, Utf8Validity) {
  struct Row {
    std::string_view text;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"plain ascii", true},
      {"T\xC3\xBCrk\xC3\xA7" "e \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // Türkçe € 😀
      {std::string_view("a\0b", 3), true},                              // NUL is a scalar, just a control one
      {"\x80", false},                                                  // stray continuation byte
      {"\xC3", false},                                                  // truncated sequence
      {"\xC0\xAF", false},                                              // overlong "/"
      {"\xE0\x80\xAF", false},                                          // overlong "/" in three bytes
      {"\xED\xA0\x80", false},                                          // a surrogate
      {"\xF4\x90\x80\x80", false},                                      // past U+10FFFF
      {"\xFF", false},
  };
  for (const auto& row : rows) EXPECT_EQ(isValidUtf8(row.text), row.valid) << ::testing::PrintToString(row.text);
}

TEST(Unicode, ControlAndFormatCharacters) {
  struct Row {
    std::string_view text;
    bool hidden;
  };
  const Row rows[] = {
      {"report.pdf", false},
      {"\xC3\xA7i\xC3\xA7" "ek \xF0\x9F\x91\xA8", false},  // letters, a space and an emoji are visible
      {std::string_view("a\0b", 3), true},                  // NUL
      {"a\tb", true},
      {"a\nb", true},
      {"\x7F", true},                                       // DEL
      {"\xC2\x85", true},                                   // U+0085, a C1 control
      {"a\xE2\x80\x8D" "b", true},                          // U+200D zero-width joiner (Cf)
      {"evil\xE2\x80\xAEtxt.exe", true},                    // U+202E right-to-left override (Cf)
      {"\xEF\xBB\xBF", true},                               // U+FEFF byte order mark (Cf)
      {"\xC2\xA0", false},                                  // no-break space is a space, not a control
      {"\xC3", true},                                       // malformed counts as hidden
  };
  for (const auto& row : rows) {
    EXPECT_EQ(containsControlCharacter(row.text), row.hidden) << ::testing::PrintToString(row.text);
  }
}

TEST(Unicode, RemovingControlCharactersKeepsTheVisibleText) {
  EXPECT_EQ(removingControlCharacters("line one\nline two\r\n"), "line oneline two");
  EXPECT_EQ(removingControlCharacters("\x1B[31mred\x1B[0m"), "[31mred[0m");
  EXPECT_EQ(removingControlCharacters("abc\xE2\x80\xAE" "fdp.exe"), "abcfdp.exe");
  EXPECT_EQ(removingControlCharacters("\xC4\xB0ptal"), "\xC4\xB0ptal");  // İptal is untouched
  EXPECT_EQ(removingControlCharacters("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Unicode, GraphemePrefixCountsUserPerceivedCharacters) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 👨‍👩‍👧
  const std::string flag = "\xF0\x9F\x87\xB9\xF0\x9F\x87\xB7";                                        // 🇹🇷
  const std::string accented = "e\xCC\x81";                                                          // e + U+0301
  struct Row {
    std::string text;
    std::size_t count;
    std::string prefix;
  };
  const Row rows[] = {
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"abc", 10, "abc"},
      {"", 3, ""},
      {family + "x", 1, family},
      {flag + flag, 1, flag},
      {accented + accented + "z", 2, accented + accented},
      {"\r\nx", 1, "\r\n"},
      {"\xC4\xB0\xC5\x9F", 1, "\xC4\xB0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(graphemePrefix(row.text, row.count), row.prefix) << ::testing::PrintToString(row.text);
  }
}

TEST(Unicode, GraphemesAreViewsThatCoverTheText) {
  const std::string text = "a\r\n\xF0\x9F\x87\xB9\xF0\x9F\x87\xB7" "e\xCC\x81";  // a, CRLF, 🇹🇷, é as e + U+0301
  const auto pieces = graphemes(text);
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"a", "\r\n", "\xF0\x9F\x87\xB9\xF0\x9F\x87\xB7", "e\xCC\x81"}));
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front().data(), text.data());
  EXPECT_TRUE(graphemes("").empty());
}

}  // namespace
}  // namespace velorine::base
