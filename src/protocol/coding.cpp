#include "protocol/coding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "base/base64.h"

namespace velorine::protocol {
namespace detail {

const char* kindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "other";
  }
}

void typeMismatch(std::string_view expected, const Json& found) {
  throw DecodeError(DecodingError::Code::typeMismatch,
                    "expected " + std::string(expected) + ", found " + kindName(found));
}

}  // namespace detail

void Codec<base::Bytes>::encode(const base::Bytes& value, Json& out) { out = base::base64Encode(value); }

base::Bytes Codec<base::Bytes>::decode(const Json& in) {
  if (!in.is_string()) detail::typeMismatch("string", in);
  auto bytes = base::base64Decode(in.get_ref<const std::string&>());
  if (!bytes) throw DecodeError(DecodingError::Code::invalidValue, "text is not Base64");
  return std::move(*bytes);
}

base::Uuid Codec<base::Uuid>::decode(const Json& in) {
  if (!in.is_string()) detail::typeMismatch("string", in);
  auto uuid = base::Uuid::parse(in.get_ref<const std::string&>());
  if (!uuid) throw DecodeError(DecodingError::Code::invalidValue, "text is not a UUID");
  return *uuid;
}

namespace {

// A string of at least this many bytes whose text is plain ASCII (no escape, no control character) is not
// left to the library's lexer, which handles a string byte by byte and copies each byte twice: the scan
// below finds such strings and the builder takes them straight from the text. A chunk of a file or of sound
// is one such string of tens of kilobytes of Base64.
constexpr std::size_t kLongString = 64;

// A long plain string of the text: the how-manieth string it is (keys count), and its content.
struct LongString {
  std::size_t index = 0;
  std::size_t offset = 0;  // of the first byte after the opening quote
  std::size_t length = 0;
};

// Whether none of the eight bytes of `word` ends a plain run of string text: a quote, a backslash, a
// control character or a byte outside ASCII.
bool plainWord(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto zeroByte = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  const std::uint64_t below32 = (word - kOnes * 0x20) & ~word & kHigh;
  return ((word & kHigh) | below32 | zeroByte(word ^ (kOnes * '"')) | zeroByte(word ^ (kOnes * '\\'))) == 0;
}

// Whether the library's serializer copies `text` as it stands: ASCII without a control character, a quote or
// a backslash. Every byte of such a text is a whole character that needs no escape, so the serializer (which
// otherwise decodes UTF-8 and looks each character up) writes it unchanged.
bool needsNoEscape(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (!plainWord(word)) return false;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// What the compact text of `json` takes at least, near enough to reserve it once: a chunk message is one
// string of tens of kilobytes in a few short objects.
std::size_t sizeHint(const Json& json) {
  switch (json.type()) {
    case Json::value_t::object: {
      std::size_t size = 2;
      for (const auto& [key, value] : json.get_ref<const Json::object_t&>()) size += key.size() + 4 + sizeHint(value);
      return size;
    }
    case Json::value_t::array: {
      std::size_t size = 2;
      for (const auto& value : json.get_ref<const Json::array_t&>()) size += 1 + sizeHint(value);
      return size;
    }
    case Json::value_t::string: return json.get_ref<const std::string&>().size() + 2;
    default: return 24;
  }
}

// Writes what `Json::dump(-1, ' ', false, replace)` writes, byte for byte. The library's serializer looks at
// each character of each string for escapes, which for a chunk of Base64 is most of the cost of sending it;
// here strings that need no escape are copied whole, and everything else (numbers, literals, strings that
// do need escapes or repair) is still written by the library's serializer, into the same text.
// Where the text goes: a string of its own, or the end of a frame being built.
struct StringSink {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(std::string_view text) { out.append(text); }
  nlohmann::detail::output_adapter_t<char> adapter() { return nlohmann::detail::output_adapter<char>(out); }
};

class BytesAdapter final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit BytesAdapter(base::Bytes& out) : out_(out) {}
  void write_character(char c) override { out_.push_back(static_cast<std::uint8_t>(c)); }
  void write_characters(const char* text, std::size_t length) override {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
    out_.insert(out_.end(), bytes, bytes + length);
  }

 private:
  base::Bytes& out_;
};

struct BytesSink {
  base::Bytes& out;
  void put(char c) { out.push_back(static_cast<std::uint8_t>(c)); }
  void put(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    out.insert(out.end(), bytes, bytes + text.size());
  }
  nlohmann::detail::output_adapter_t<char> adapter() { return std::make_shared<BytesAdapter>(out); }
};

template <class Sink>
class CompactWriter {
 public:
  explicit CompactWriter(Sink sink) : sink_(sink), library_(sink_.adapter(), ' ', Json::error_handler_t::replace) {}

  void write(const Json& json) {
    switch (json.type()) {
      case Json::value_t::object: {
        sink_.put('{');
        bool first = true;
        for (const auto& [key, value] : json.get_ref<const Json::object_t&>()) {
          if (!first) sink_.put(',');
          first = false;
          if (needsNoEscape(key)) {
            writePlain(key);
          } else {
            library_.dump(Json(key), false, false, 0);
          }
          sink_.put(':');
          write(value);
        }
        sink_.put('}');
        return;
      }
      case Json::value_t::array: {
        sink_.put('[');
        bool first = true;
        for (const auto& value : json.get_ref<const Json::array_t&>()) {
          if (!first) sink_.put(',');
          first = false;
          write(value);
        }
        sink_.put(']');
        return;
      }
      case Json::value_t::string:
        if (const auto& text = json.get_ref<const std::string&>(); needsNoEscape(text)) {
          writePlain(text);
          return;
        }
        break;
      default: break;
    }
    library_.dump(json, false, false, 0);
  }

 private:
  void writePlain(std::string_view text) {
    sink_.put('"');
    sink_.put(text);
    sink_.put('"');
  }

  Sink sink_;
  nlohmann::detail::serializer<Json> library_;
};

// One cheap scan before parsing. The DOM parser itself is iterative, but deeply nested values make every
// later recursive step (decoding, destruction in older library versions) deep too: they are refused up
// front. It also finds the long plain strings. Its idea of where strings begin and end is the lexer's for
// every text the parser accepts, and a long plain string stands where the lexer sees the same string.
bool scanText(base::ByteView bytes, int maxDepth, std::vector<LongString>& longStrings) {
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  int depth = 0;
  std::size_t strings = 0;
  for (std::size_t i = 0; i < size; ++i) {
    switch (data[i]) {
      case '"': {
        const std::size_t start = ++i;
        bool plain = true;
        while (i < size) {
          if (plain && i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            if (plainWord(word)) {
              i += 8;
              continue;
            }
          }
          const std::uint8_t c = data[i];
          if (c == '"') break;
          if (c == '\\') {
            plain = false;
            i += 2;
            continue;
          }
          if (c < 0x20 || c >= 0x80) plain = false;
          ++i;
        }
        if (plain && i < size && i - start >= kLongString) longStrings.push_back({strings, start, i - start});
        ++strings;
        break;
      }
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return true;
}

// The text with every long plain string emptied: what the lexer then reads is short.
std::string withoutLongStrings(base::ByteView bytes, const std::vector<LongString>& longStrings) {
  std::string text;
  std::size_t kept = bytes.size();
  for (const auto& s : longStrings) kept -= s.length;
  text.reserve(kept);
  std::size_t from = 0;
  for (const auto& s : longStrings) {
    text.append(reinterpret_cast<const char*>(bytes.data()) + from, s.offset - from);
    from = s.offset + s.length;
  }
  text.append(reinterpret_cast<const char*>(bytes.data()) + from, bytes.size() - from);
  return text;
}

// A number's text read exactly, when it is a whole number that 64 bits hold: 3, 3.0, 3e0, 30e-1 and
// 9007199254740993.0 (which a double would round) all qualify; 3.5, 1e30 and -0.0 do not.
struct WholeNumber {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<WholeNumber> wholeNumber(std::string_view text) {
  WholeNumber number;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    number.negative = true;
    ++i;
  }
  // The digits without the decimal point, and the power of ten that scales them.
  const std::size_t integerStart = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::string_view integerDigits = text.substr(integerStart, i - integerStart);
  std::string_view fractionDigits;
  // The library hands over its token with the decimal point of the C locale in force (a comma in Turkish),
  // so whatever single character follows the integer part, short of an exponent, is taken for it.
  if (i < text.size() && text[i] != 'e' && text[i] != 'E') {
    const std::size_t fractionStart = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    fractionDigits = text.substr(fractionStart, i - fractionStart);
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negativeExponent = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    // Saturates far beyond any exponent a 64-bit whole number can need.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000);
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;  // not a form this reads; the number stays a float
  exponent -= static_cast<std::int64_t>(fractionDigits.size());

  // Significant digits: leading zeros dropped, trailing zeros moved into the exponent.
  std::string digits;
  digits.reserve(integerDigits.size() + fractionDigits.size());
  digits.append(integerDigits).append(fractionDigits);
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    if (number.negative) return std::nullopt;  // negative zero keeps its sign as a float
    return number;
  }
  const std::size_t last = digits.find_last_not_of('0');
  exponent += static_cast<std::int64_t>(digits.size() - 1 - last);
  const std::string_view significant = std::string_view(digits).substr(first, last - first + 1);
  // 2^64 has 20 digits.
  if (exponent < 0 || static_cast<std::int64_t>(significant.size()) + exponent > 20) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (const char c : significant) {
    if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<unsigned>(c - '0'), &magnitude)) {
      return std::nullopt;
    }
  }
  for (std::int64_t e = 0; e < exponent; ++e) {
    if (__builtin_mul_overflow(magnitude, 10u, &magnitude)) return std::nullopt;
  }
  if (number.negative && magnitude > (std::uint64_t{1} << 63)) return std::nullopt;
  number.magnitude = magnitude;
  return number;
}

// Builds the document with the library's own builder while counting its elements, and stores whole
// numbers written with a fraction or an exponent as the integers they are.
class BoundedDocumentBuilder {
 public:
  // `longStrings` (with their `text`) are put back where the parsed text holds them emptied.
  BoundedDocumentBuilder(Json& root, std::size_t maxElements, base::ByteView text,
                         const std::vector<LongString>& longStrings)
      : builder_(root, false), left_(maxElements), text_(text), longStrings_(longStrings) {}

  bool tooManyElements() const { return tooMany_; }

  bool null() { return take() && builder_.null(); }
  bool boolean(bool value) { return take() && builder_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return take() && builder_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return take() && builder_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const std::string& text) {
    if (!take()) return false;
    if (const auto whole = wholeNumber(text)) {
      if (!whole->negative) return builder_.number_unsigned(whole->magnitude);
      // Two's complement: -2^63 included.
      return builder_.number_integer(static_cast<std::int64_t>(~whole->magnitude + 1));
    }
    return builder_.number_float(value, text);
  }
  bool string(std::string& value) { return take() && builder_.string(restored(value)); }
  bool binary(Json::binary_t& value) { return take() && builder_.binary(value); }
  bool start_object(std::size_t count) { return take() && builder_.start_object(count); }
  bool key(std::string& value) { return take() && builder_.key(restored(value)); }
  bool end_object() { return builder_.end_object(); }
  bool start_array(std::size_t count) { return take() && builder_.start_array(count); }
  bool end_array() { return builder_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& /*error*/) {
    return false;
  }

 private:
  bool take() {
    if (left_ == 0) {
      tooMany_ = true;
      return false;
    }
    --left_;
    return true;
  }

  std::string& restored(std::string& value) {
    if (nextLong_ < longStrings_.size() && longStrings_[nextLong_].index == strings_) {
      const LongString& s = longStrings_[nextLong_++];
      value.assign(reinterpret_cast<const char*>(text_.data()) + s.offset, s.length);
    }
    ++strings_;
    return value;
  }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  std::size_t left_;
  bool tooMany_ = false;
  base::ByteView text_;
  const std::vector<LongString>& longStrings_;
  std::size_t nextLong_ = 0;
  std::size_t strings_ = 0;  // strings and keys seen so far
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const DecodingError& error) { return out << error.text; }

std::string JsonEncoder::dump(const Json& json) {
  // Compact, UTF-8 written directly; text that is not valid UTF-8 (which no decoded message can hold, but a
  // local source might) is repaired with U+FFFD instead of failing the whole message.
  std::string text;
  text.reserve(sizeHint(json));
  CompactWriter(StringSink{text}).write(json);
  return text;
}

void JsonEncoder::dumpAppending(const Json& json, base::Bytes& out) {
  out.reserve(out.size() + sizeHint(json));
  CompactWriter(BytesSink{out}).write(json);
}

base::Expected<Json, DecodingError> JsonDecoder::parse(base::ByteView bytes) {
  // The parser takes a NUL for the end of the text and would ignore whatever follows it; JSON text never
  // holds one.
  if (!bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()) != nullptr) {
    return base::Unexpected{DecodingError{DecodingError::Code::notJson, "payload holds a NUL byte"}};
  }
  std::vector<LongString> longStrings;
  if (!scanText(bytes, kMaxDepth, longStrings)) {
    return base::Unexpected{DecodingError{DecodingError::Code::notJson, "JSON nested too deeply"}};
  }
  Json json;
  BoundedDocumentBuilder builder(json, kMaxElements, bytes, longStrings);
  const bool parsed = longStrings.empty() ? Json::sax_parse(bytes.begin(), bytes.end(), &builder)
                                          : Json::sax_parse(withoutLongStrings(bytes, longStrings), &builder);
  if (!parsed) {
    if (builder.tooManyElements()) {
      return base::Unexpected{DecodingError{DecodingError::Code::notJson, "JSON holds too many elements"}};
    }
    return base::Unexpected{DecodingError{DecodingError::Code::notJson, "payload is not one valid JSON text"}};
  }
  return json;
}

const JsonEncoder& sharedEncoder() {
  static const JsonEncoder encoder;
  return encoder;
}

const JsonDecoder& sharedDecoder() {
  static const JsonDecoder decoder;
  return decoder;
}

}  // namespace velorine::protocol
