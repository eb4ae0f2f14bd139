#pragma once

// The one JSON coding scheme for everything that crosses the wire (and for the few stored records):
//
// - A record is a struct that lists its fields once:
//       struct PencilSample {
//         double x = 0;
//         std::optional<double> force;
//         static constexpr auto kFields = std::make_tuple(field("x", &PencilSample::x),
//                                                         field("force", &PencilSample::force));
//       };
//   It is a JSON object with one key per field; optional fields are left out when absent and read as absent
//   when missing or null; unknown keys are ignored.
// - A tagged variant is a std::variant of case structs; each case is a record with a `kName`:
//       struct Ping { static constexpr std::string_view kName = "ping"; double t = 0; kFields ... };
//   It is an object with exactly one case key whose value is the case's payload object.
// - A named-value enumeration specialises EnumNames<E> with its names.
// - Anything else gets its own Codec<T> specialisation (see KeyModifiers for a flag set).
//
// Decoding throws DecodeError internally; encoding throws EncodeError only for a non-finite number. The
// public entry points (JsonEncoder, JsonDecoder) turn both into plain results; no exception leaves them.

#include <array>
#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/date.h"
#include "base/expected.h"
#include "base/uuid.h"

namespace velorine::protocol {

using Json = nlohmann::json;

// Why a received text did not decode: a code to act on and a short description for the log, which names
// the path to the failing value ("ping: key \"t\" not found").
struct DecodingError {
  enum class Code {
    notJson,              // not one valid JSON text, or beyond the decoder's limits (NUL, depth, elements)
    typeMismatch,         // a value of the wrong JSON kind
    invalidNumberOfKeys,  // a tagged variant without exactly one case key
    keyNotFound,          // a required key is absent
    valueNotFound,        // a required key holds null
    invalidValue,         // the right kind but unusable: out of range, not whole, not Base64 or a UUID, no such name
  };
  Code code = Code::notJson;
  std::string text;

  bool operator==(const DecodingError&) const = default;
};
std::ostream& operator<<(std::ostream& out, const DecodingError& error);

class DecodeError : public std::runtime_error {
 public:
  DecodeError(DecodingError::Code code, const std::string& text) : std::runtime_error(text), code_(code) {}
  DecodingError::Code code() const { return code_; }

 private:
  DecodingError::Code code_;
};

class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

// --- descriptors -------------------------------------------------------------------------------------------

template <class Owner, class Member>
struct Field {
  std::string_view name;
  Member Owner::*member;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member) {
  return {name, member};
}

template <class T>
concept Record = requires { T::kFields; };

template <class T>
concept VariantCase = Record<T> && requires {
  { T::kName } -> std::convertible_to<std::string_view>;
};

// Specialise with `static constexpr std::array<std::pair<E, std::string_view>, N> kNames`.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::kNames; };

template <class E>
  requires NamedEnum<E>
constexpr std::string_view enumName(E value) {
  for (const auto& [v, name] : EnumNames<E>::kNames) {
    if (v == value) return name;
  }
  return {};
}

template <class E>
  requires NamedEnum<E>
constexpr std::optional<E> enumFromName(std::string_view name) {
  for (const auto& [v, n] : EnumNames<E>::kNames) {
    if (n == name) return v;
  }
  return std::nullopt;
}

template <class T>
struct Codec;  // specialised below and by the types that need their own form

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// --- helpers used by the codecs ----------------------------------------------------------------------------

namespace detail {

const char* kindName(const Json& value);

[[noreturn]] void typeMismatch(std::string_view expected, const Json& found);

template <class I>
I readInteger(const Json& value) {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  constexpr auto kMin = std::numeric_limits<I>::min();
  constexpr auto kMax = std::numeric_limits<I>::max();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(kMax)) return static_cast<I>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= static_cast<std::int64_t>(kMin) &&
        (v < 0 || static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(kMax))) {
      return static_cast<I>(v);
    }
  } else if (value.is_number_float()) {
    // The decoder stores every whole number that 64 bits hold as an integer, in whatever notation it came
    // (3.0, 3e0), read from its text and not from a rounded double. What remains a float is a fraction, a
    // value beyond 64 bits, or a negative zero (kept so that floating fields keep its sign): none of them
    // is an integer.
  } else {
    typeMismatch("number", value);
  }
  throw DecodeError(DecodingError::Code::invalidValue, "number " + value.dump() + " does not fit the integer field");
}

}  // namespace detail

// --- plain values ------------------------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static void encode(const std::string& value, Json& out) { out = value; }
  static std::string decode(const Json& in) {
    if (!in.is_string()) detail::typeMismatch("string", in);
    return in.get<std::string>();
  }
};

template <>
struct Codec<bool> {
  static void encode(bool value, Json& out) { out = value; }
  static bool decode(const Json& in) {
    if (!in.is_boolean()) detail::typeMismatch("boolean", in);
    return in.get<bool>();
  }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static void encode(I value, Json& out) { out = value; }
  static I decode(const Json& in) { return detail::readInteger<I>(in); }
};

template <>
struct Codec<double> {
  static void encode(double value, Json& out) {
    if (!std::isfinite(value)) throw EncodeError("number is not finite");
    out = value;
  }
  static double decode(const Json& in) {
    if (!in.is_number()) detail::typeMismatch("number", in);
    return in.get<double>();
  }
};

template <>
struct Codec<base::Bytes> {
  static void encode(const base::Bytes& value, Json& out);
  static base::Bytes decode(const Json& in);
};

template <>
struct Codec<base::Uuid> {
  static void encode(const base::Uuid& value, Json& out) { out = value.toString(); }
  static base::Uuid decode(const Json& in);
};

template <>
struct Codec<base::Date> {
  static void encode(const base::Date& value, Json& out) {
    Codec<double>::encode(value.secondsSinceReference, out);
  }
  static base::Date decode(const Json& in) { return base::Date{Codec<double>::decode(in)}; }
};

template <class E>
  requires NamedEnum<E>
struct Codec<E> {
  static void encode(E value, Json& out) { out = std::string(enumName(value)); }
  static E decode(const Json& in) {
    if (!in.is_string()) detail::typeMismatch("string", in);
    const auto& name = in.get_ref<const std::string&>();
    if (auto value = enumFromName<E>(name)) return *value;
    throw DecodeError(DecodingError::Code::invalidValue, "unknown name \"" + name + "\"");
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void encode(const std::vector<T>& values, Json& out) {
    out = Json::array();
    auto& array = out.get_ref<Json::array_t&>();
    array.reserve(values.size());
    for (const auto& value : values) {
      Json element;
      Codec<T>::encode(value, element);
      array.push_back(std::move(element));
    }
  }
  static std::vector<T> decode(const Json& in) {
    if (!in.is_array()) detail::typeMismatch("array", in);
    std::vector<T> values;
    values.reserve(in.size());
    for (const auto& element : in) values.push_back(Codec<T>::decode(element));
    return values;
  }
};

// A map keyed by 16-bit numbers travels as one array alternating key and value.
template <class V>
struct Codec<std::map<std::uint16_t, V>> {
  static void encode(const std::map<std::uint16_t, V>& map, Json& out) {
    out = Json::array();
    for (const auto& [key, value] : map) {
      out.push_back(key);
      Json element;
      Codec<V>::encode(value, element);
      out.push_back(std::move(element));
    }
  }
  static std::map<std::uint16_t, V> decode(const Json& in) {
    if (!in.is_array()) detail::typeMismatch("array", in);
    if (in.size() % 2 != 0) {
      throw DecodeError(DecodingError::Code::invalidValue, "keyed array has an odd number of elements");
    }
    std::map<std::uint16_t, V> map;
    for (std::size_t i = 0; i < in.size(); i += 2) {
      map.insert_or_assign(Codec<std::uint16_t>::decode(in[i]), Codec<V>::decode(in[i + 1]));
    }
    return map;
  }
};

// --- records -----------------------------------------------------------------------------------------------

template <class T>
  requires Record<T>
struct Codec<T> {
  static void encode(const T& value, Json& out) {
    out = Json::object();
    std::apply([&](const auto&... fields) { (encodeField(value, fields, out), ...); }, T::kFields);
  }

  static T decode(const Json& in) {
    if (!in.is_object()) detail::typeMismatch("object", in);
    T value{};
    std::apply([&](const auto&... fields) { (decodeField(in, fields, value), ...); }, T::kFields);
    return value;
  }

 private:
  template <class Member>
  static void encodeField(const T& value, const Field<T, Member>& f, Json& out) {
    const Member& member = value.*(f.member);
    if constexpr (IsOptional<Member>::value) {
      if (!member) return;
      Codec<typename Member::value_type>::encode(*member, out[f.name]);
    } else {
      Codec<Member>::encode(member, out[f.name]);
    }
  }

  template <class Member>
  static void decodeField(const Json& in, const Field<T, Member>& f, T& value) {
    const auto it = in.find(f.name);
    if constexpr (IsOptional<Member>::value) {
      if (it == in.end() || it->is_null()) {
        value.*(f.member) = std::nullopt;
      } else {
        value.*(f.member) = decodeNamed<typename Member::value_type>(*it, f.name);
      }
    } else {
      if (it == in.end()) {
        throw DecodeError(DecodingError::Code::keyNotFound, "key \"" + std::string(f.name) + "\" not found");
      }
      if (it->is_null()) {
        throw DecodeError(DecodingError::Code::valueNotFound, "key \"" + std::string(f.name) + "\" is null");
      }
      value.*(f.member) = decodeNamed<Member>(*it, f.name);
    }
  }

  // Prefixes the failing key so that a log line says where a nested value went wrong.
  template <class V>
  static V decodeNamed(const Json& in, std::string_view name) {
    try {
      return Codec<V>::decode(in);
    } catch (const DecodeError& error) {
      throw DecodeError(error.code(), std::string(name) + ": " + error.what());
    }
  }
};

// --- tagged variants ---------------------------------------------------------------------------------------

template <class... Cases>
  requires(VariantCase<Cases> && ...)
struct Codec<std::variant<Cases...>> {
  using Variant = std::variant<Cases...>;

  static void encode(const Variant& value, Json& out) {
    out = Json::object();
    std::visit([&](const auto& c) { Codec<std::decay_t<decltype(c)>>::encode(c, out[std::decay_t<decltype(c)>::kName]); },
               value);
  }

  static Variant decode(const Json& in) {
    if (!in.is_object()) detail::typeMismatch("object", in);
    // Keys that name no case are ignored; exactly one case key must remain before any payload is read.
    std::size_t caseKeys = 0;
    std::size_t index = 0;
    auto found = in.end();
    for (auto it = in.begin(); it != in.end(); ++it) {
      if (const auto i = caseIndex(it.key())) {
        ++caseKeys;
        index = *i;
        found = it;
      }
    }
    if (caseKeys != 1) throw DecodeError(DecodingError::Code::invalidNumberOfKeys, std::string(kInvalidNumberOfKeys));
    try {
      return kDecoders[index](*found);
    } catch (const DecodeError& error) {
      throw DecodeError(error.code(), found.key() + ": " + error.what());
    }
  }

 private:
  static constexpr std::array<std::string_view, sizeof...(Cases)> kCaseNames{Cases::kName...};

  static std::optional<std::size_t> caseIndex(std::string_view key) {
    for (std::size_t i = 0; i < kCaseNames.size(); ++i) {
      if (kCaseNames[i] == key) return i;
    }
    return std::nullopt;
  }

  template <std::size_t I>
  static Variant decodeCase(const Json& payload) {
    return Variant(std::in_place_index<I>, Codec<std::variant_alternative_t<I, Variant>>::decode(payload));
  }

  static constexpr auto kDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Variant (*)(const Json&), sizeof...(I)>{&decodeCase<I>...};
  }(std::index_sequence_for<Cases...>{});
};

// --- entry points ------------------------------------------------------------------------------------------

// Writes compact UTF-8 JSON. Fails (no text) only when a floating value is not finite.
class JsonEncoder {
 public:
  template <class T>
  std::optional<std::string> encode(const T& value) const {
    try {
      Json json;
      Codec<T>::encode(value, json);
      return dump(json);
    } catch (const EncodeError&) {
      return std::nullopt;
    }
  }

  // The same text, written at the end of `out` (a frame being built) instead of into a string of its own.
  // False, with `out` untouched, where encode() gives no text.
  template <class T>
  bool encodeAppending(const T& value, base::Bytes& out) const {
    try {
      Json json;
      Codec<T>::encode(value, json);
      dumpAppending(json, out);
      return true;
    } catch (const EncodeError&) {
      return false;
    }
  }

 private:
  static std::string dump(const Json& json);
  static void dumpAppending(const Json& json, base::Bytes& out);
};

// Reads one complete JSON text. Whatever the bytes, it answers with a value or a DecodingError.
class JsonDecoder {
 public:
  template <class T>
  base::Expected<T, DecodingError> decode(base::ByteView bytes) const {
    auto json = parse(bytes);
    if (!json) return base::Unexpected{json.error()};
    try {
      return Codec<T>::decode(*json);
    } catch (const DecodeError& error) {
      return base::Unexpected{DecodingError{error.code(), error.what()}};
    } catch (const Json::exception& error) {
      // The checked accessors test each kind before reading it, so this is a kind the codec did not expect.
      return base::Unexpected{DecodingError{DecodingError::Code::typeMismatch, error.what()}};
    }
  }
  template <class T>
  base::Expected<T, DecodingError> decode(std::string_view text) const {
    return decode<T>(base::asBytes(text));
  }

  // Nesting deeper than this is refused before parsing; no message comes near it.
  static constexpr int kMaxDepth = 64;
  // Values plus object keys in one text. A parsed element costs tens of bytes while its text may be two
  // ("{}"), so this bounds what a payload can cost; the largest message holds a few hundred.
  static constexpr std::size_t kMaxElements = 65'536;

 private:
  static base::Expected<Json, DecodingError> parse(base::ByteView bytes);
};

// One encoder for every message the host sends and one decoder for every message it receives, created on
// first use and never reconfigured.
const JsonEncoder& sharedEncoder();
const JsonDecoder& sharedDecoder();

}  // namespace velorine::protocol
