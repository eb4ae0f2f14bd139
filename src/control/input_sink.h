#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "control/geometry.h"
#include "protocol/input_payloads.h"

namespace velorine::control {

// The modifier keys held down through InputSink::key (either of the left and right keys counts).
class ModifierFlags {
 public:
  enum Flag : std::uint8_t { shift = 1, control = 2, option = 4, command = 8, function = 16 };

  constexpr ModifierFlags() = default;
  constexpr explicit ModifierFlags(std::uint8_t raw) : raw_(raw) {}

  constexpr bool empty() const { return raw_ == 0; }
  constexpr bool contains(Flag flag) const { return (raw_ & flag) != 0; }
  constexpr std::uint8_t rawValue() const { return raw_; }
  constexpr ModifierFlags& insert(Flag flag) {
    raw_ = static_cast<std::uint8_t>(raw_ | flag);
    return *this;
  }
  friend constexpr bool operator==(ModifierFlags, ModifierFlags) = default;

 private:
  std::uint8_t raw_ = 0;
};

// Synthetic pointer and keyboard input, marked as the program's own so that the privacy curtain can tell it
// from local use. The server owns the only caller and calls it from its queue alone; implementations keep
// the held buttons and keys, the click tracker, the pencil sample and the last posted point, without a lock.
class InputSink {
 public:
  virtual ~InputSink() = default;

  // The area, in global display points, onto which moveTo maps and within which moveBy clamps; initially the
  // primary monitor. Setting it forgets the last posted point.
  virtual Rect displayBounds() const = 0;
  virtual void setDisplayBounds(const Rect& bounds) = 0;

  // Where button and click events land: the last posted point while it is fresh (at most 1 s old, or the
  // real pointer still within 2 points of it), else the real pointer.
  virtual Point position() = 0;

  // The modifier keys held through key(); the server asks whether any is held.
  virtual ModifierFlags modifierFlags() const = 0;

  // Relative move in points, clamped to displayBounds; drags a held button; drops the pencil sample.
  virtual void moveBy(double dx, double dy) = 0;
  // Absolute move to a point in global display points (clamped like moveBy).
  virtual void move(Point point) = 0;
  // Absolute move to fractions (0…1) of displayBounds, carrying the pencil's pressure and tilt when given.
  virtual void moveTo(double x, double y, const std::optional<protocol::PencilSample>& pencil) = 0;
  virtual void button(protocol::MouseButton button, bool down) = 0;
  // count ≤ 1: one down-up pair with the click tracker's count; more: pairs counting 1, 2, … up to min(count, 3).
  virtual void click(protocol::MouseButton button, std::int64_t count) = 0;
  // One continuous scroll in pixels. The server passes only finite deltas that round into 32 bits.
  virtual void scroll(double dx, double dy, protocol::ScrollPhase phase) = 0;

  // A key by its Mac virtual key code; held keys decide the modifier flags of every later event.
  virtual void key(std::uint16_t code, bool down) = 0;
  // Presses the named modifiers, presses and releases the key, releases the modifiers in reverse order.
  virtual void shortcut(std::uint16_t code, protocol::KeyModifiers modifiers) = 0;
  // Releases held modifiers, then types the text; true when every event was posted.
  virtual bool typeText(std::string_view text) = 0;
  // Like typeText, but only while `condition` holds: it is checked first (false: nothing happens) and again
  // before every event; typing stops at the first failure and the result is false.
  virtual bool typeGuardedText(std::string_view text, const std::function<bool()>& condition) = 0;
  // Lifts every held button, then every held key, modifiers last, and drops the pencil sample.
  virtual void releaseAll() = 0;
};

}  // namespace velorine::control
