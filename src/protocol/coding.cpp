#include "protocol/coding.h"

#include <algorithm>
#include <cstring>
#include <ostream>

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

std::string JsonEncoder::dump(const Json& json) {
  // Compact, UTF-8 written directly; text that is not valid UTF-8 (which no decoded message can hold, but a
  // local source might) is repaired with U+FFFD instead of failing the whole message.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The DOM parser itself is iterative, but deeply nested values make every later recursive step (decoding,
// destruction in older library versions) deep too; refuse them up front with a cheap scan.
bool nestingWithin(base::ByteView bytes, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const auto c : bytes) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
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
  BoundedDocumentBuilder(Json& root, std::size_t maxElements) : builder_(root, false), left_(maxElements) {}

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
  bool string(std::string& value) { return take() && builder_.string(value); }
  bool binary(Json::binary_t& value) { return take() && builder_.binary(value); }
  bool start_object(std::size_t count) { return take() && builder_.start_object(count); }
  bool key(std::string& value) { return take() && builder_.key(value); }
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

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  std::size_t left_;
  bool tooMany_ = false;
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const DecodingError& error) { return out << error.text; }

base::Expected<Json, DecodingError> JsonDecoder::parse(base::ByteView bytes) {
  // The parser takes a NUL for the end of the text and would ignore whatever follows it; JSON text never
  // holds one.
  if (!bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()) != nullptr) {
    return base::Unexpected{DecodingError{DecodingError::Code::notJson, "payload holds a NUL byte"}};
  }
  if (!nestingWithin(bytes, kMaxDepth)) {
    return base::Unexpected{DecodingError{DecodingError::Code::notJson, "JSON nested too deeply"}};
  }
  Json json;
  BoundedDocumentBuilder builder(json, kMaxElements);
  if (!Json::sax_parse(bytes.begin(), bytes.end(), &builder)) {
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
