#include "protocol/coding.h"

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

}  // namespace

std::ostream& operator<<(std::ostream& out, const DecodingError& error) { return out << error.text; }

base::Expected<Json, DecodingError> JsonDecoder::parse(base::ByteView bytes) {
  if (!nestingWithin(bytes, kMaxDepth)) {
    return base::Unexpected{DecodingError{DecodingError::Code::notJson, "JSON nested too deeply"}};
  }
  Json json = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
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
