#pragma once

// The small values that pointer, keyboard and clipboard messages carry: a clipboard item, a pencil sample,
// the mouse button and scroll phase names, and the modifier-key flag set.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "protocol/coding.h"

namespace velorine::protocol {

// One item of a clipboard: {"text":{"_0":"…"}} or {"image":{"_0":"<Base64>"}}. A whole clipboard travels
// as an array of items in clipboard order.
struct ClipboardText {
  static constexpr std::string_view kName = "text";
  std::string value;
  static constexpr auto kFields = std::make_tuple(field("_0", &ClipboardText::value));
  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};

// An encoded image. The host writes PNG; what it accepts is whatever its image decoder reads.
struct ClipboardImage {
  static constexpr std::string_view kName = "image";
  base::Bytes value;
  static constexpr auto kFields = std::make_tuple(field("_0", &ClipboardImage::value));
  friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};

using ClipboardItem = std::variant<ClipboardText, ClipboardImage>;

// Pencil state that may accompany an absolute pointer move. Values are passed on as received; the input
// sink clamps pressure to 0…1 and the tilts to −1…1.
struct PencilSample {
  double pressure = 0;
  double tiltX = 0;
  double tiltY = 0;
  static constexpr auto kFields = std::make_tuple(field("pressure", &PencilSample::pressure),
                                                  field("tiltX", &PencilSample::tiltX),
                                                  field("tiltY", &PencilSample::tiltY));
  friend bool operator==(const PencilSample&, const PencilSample&) = default;
};

// Both travel as their name alone ("left", "changed"); enumFromName / enumName (coding.h) convert to and
// from that name, exact and case-sensitive.
enum class MouseButton : std::uint8_t { left, right, middle };
enum class ScrollPhase : std::uint8_t { began, changed, ended };

template <>
struct EnumNames<MouseButton> {
  static constexpr std::array kNames{std::pair{MouseButton::left, std::string_view("left")},
                                     std::pair{MouseButton::right, std::string_view("right")},
                                     std::pair{MouseButton::middle, std::string_view("middle")}};
};

template <>
struct EnumNames<ScrollPhase> {
  static constexpr std::array kNames{std::pair{ScrollPhase::began, std::string_view("began")},
                                     std::pair{ScrollPhase::changed, std::string_view("changed")},
                                     std::pair{ScrollPhase::ended, std::string_view("ended")}};
};

// Modifier keys held with a shortcut: a set of flags in one byte, sent as that number. Bits above Command
// mean nothing but are kept, so a value always reads back as it was received.
class KeyModifiers {
 public:
  static const KeyModifiers shift;    // 1
  static const KeyModifiers control;  // 2
  static const KeyModifiers option;   // 4
  static const KeyModifiers command;  // 8

  constexpr KeyModifiers() = default;
  constexpr explicit KeyModifiers(std::uint8_t rawValue) : raw_(rawValue) {}
  constexpr KeyModifiers(std::initializer_list<KeyModifiers> members) {
    for (const auto m : members) raw_ = static_cast<std::uint8_t>(raw_ | m.raw_);
  }

  constexpr std::uint8_t rawValue() const { return raw_; }
  constexpr bool empty() const { return raw_ == 0; }
  // True when every flag of `other` is set here.
  constexpr bool contains(KeyModifiers other) const { return (raw_ & other.raw_) == other.raw_; }

  friend constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) {
    return KeyModifiers(static_cast<std::uint8_t>(a.raw_ | b.raw_));
  }
  friend constexpr KeyModifiers operator&(KeyModifiers a, KeyModifiers b) {
    return KeyModifiers(static_cast<std::uint8_t>(a.raw_ & b.raw_));
  }
  friend constexpr KeyModifiers operator-(KeyModifiers a, KeyModifiers b) {
    return KeyModifiers(static_cast<std::uint8_t>(a.raw_ & ~b.raw_));
  }
  constexpr KeyModifiers& operator|=(KeyModifiers other) { return *this = *this | other; }
  constexpr KeyModifiers& operator&=(KeyModifiers other) { return *this = *this & other; }
  constexpr KeyModifiers& operator-=(KeyModifiers other) { return *this = *this - other; }
  friend constexpr bool operator==(KeyModifiers, KeyModifiers) = default;

 private:
  std::uint8_t raw_ = 0;
};

inline constexpr KeyModifiers KeyModifiers::shift{1};
inline constexpr KeyModifiers KeyModifiers::control{2};
inline constexpr KeyModifiers KeyModifiers::option{4};
inline constexpr KeyModifiers KeyModifiers::command{8};

template <>
struct Codec<KeyModifiers> {
  static void encode(KeyModifiers value, Json& out) { Codec<std::uint8_t>::encode(value.rawValue(), out); }
  static KeyModifiers decode(const Json& in) { return KeyModifiers(Codec<std::uint8_t>::decode(in)); }
};

}  // namespace velorine::protocol
