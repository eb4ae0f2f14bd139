#pragma once

// Unicode questions about UTF-8 text from a peer: is it well formed, does it hide control or format
// characters, and where do its user-perceived characters (extended grapheme clusters) end. Backed by ICU.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velorine::base {

// Whether `text` is well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view text);

// Whether the scalar is a control or format character (Unicode general categories Cc and Cf): the C0 and C1
// controls including NUL, and invisible characters such as the zero-width joiner and the bidirectional
// overrides that make text read differently from what it holds.
bool isControlCharacter(char32_t scalar);

// Whether any scalar of well-formed UTF-8 `text` is a control or format character. Malformed text counts as
// containing one.
bool containsControlCharacter(std::string_view text);

// `text` without its control and format characters; a malformed byte sequence becomes U+FFFD.
std::string removingControlCharacters(std::string_view text);

// The user-perceived characters of well-formed UTF-8 `text`, as views into it. Should ICU be unable to
// segment, every code point stands alone.
std::vector<std::string_view> graphemes(std::string_view text);

// How many user-perceived characters well-formed UTF-8 `text` has, counting no further than `limit` (a
// bound on the work for a long text whose length is only compared with a limit).
std::size_t graphemeCount(std::string_view text, std::size_t limit);

// The first `count` user-perceived characters of well-formed UTF-8 `text` (all of it when it has fewer).
std::string graphemePrefix(std::string_view text, std::size_t count);

}  // namespace velorine::base
