#include "base/unicode.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace velorine::base {
namespace {

// Walks the scalars of `text`; `visit` gets each scalar, or a negative value for a malformed sequence, with
// the bytes it spans. Stops early when `visit` returns false.
template <class Visit>
void forEachScalar(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    const std::int64_t start = i;
    UChar32 scalar = 0;
    U8_NEXT(bytes, i, length, scalar);
    if (!visit(scalar, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)))) return;
  }
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct TextCloser {
  void operator()(UText* text) const { utext_close(text); }
};

// Calls `visit` with each user-perceived character of `text`, in order, until it returns false.
template <class Visit>
void forEachGrapheme(std::string_view text, Visit visit) {
  const auto piece = [text](std::int64_t start, std::int64_t end) {
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  };
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, TextCloser> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  std::unique_ptr<UBreakIterator, BreakIteratorCloser> breaks(
      U_SUCCESS(status) ? ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status) : nullptr);
  if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) {
    // ICU carries its data built in, so this is a broken installation; code points never split a
    // surrogate pair or a multi-byte sequence, at least.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    for (std::int64_t i = 0; i < length;) {
      const std::int64_t start = i;
      U8_FWD_1(bytes, i, length);
      if (!visit(piece(start, i))) return;
    }
    return;
  }
  // For UTF-8 text the iterator's positions are byte offsets.
  std::int64_t start = ubrk_first(breaks.get());
  for (std::int64_t end = ubrk_next(breaks.get()); end != UBRK_DONE; end = ubrk_next(breaks.get())) {
    if (!visit(piece(start, end))) return;
    start = end;
  }
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  bool valid = true;
  forEachScalar(text, [&](UChar32 scalar, std::string_view) { return valid = scalar >= 0; });
  return valid;
}

bool isControlCharacter(char32_t scalar) {
  const auto category = u_charType(static_cast<UChar32>(scalar));
  return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

bool containsControlCharacter(std::string_view text) {
  bool found = false;
  forEachScalar(text, [&](UChar32 scalar, std::string_view) {
    found = scalar < 0 || isControlCharacter(static_cast<char32_t>(scalar));
    return !found;
  });
  return found;
}

std::string removingControlCharacters(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  forEachScalar(text, [&](UChar32 scalar, std::string_view bytes) {
    if (scalar < 0) {
      kept += "\xEF\xBF\xBD";
    } else if (!isControlCharacter(static_cast<char32_t>(scalar))) {
      kept += bytes;
    }
    return true;
  });
  return kept;
}

std::vector<std::string_view> graphemes(std::string_view text) {
  std::vector<std::string_view> out;
  forEachGrapheme(text, [&](std::string_view character) {
    out.push_back(character);
    return true;
  });
  return out;
}

std::size_t graphemeCount(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  if (limit > 0) {
    forEachGrapheme(text, [&](std::string_view) { return ++count < limit; });
  }
  return count;
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  std::size_t taken = 0;
  if (count > 0) {
    forEachGrapheme(text, [&](std::string_view character) {
      end = static_cast<std::size_t>(character.data() - text.data()) + character.size();
      return ++taken < count;
    });
  }
  return std::string(text.substr(0, end));
}

}  // namespace velorine::base
