#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "control/geometry.h"
#include "protocol/input_payloads.h"

namespace velorine::control {

// How a pointer move is posted: a plain move, or a drag of the button that decides it (left before right
// before middle when several are held).
enum class PointerMotion : std::uint8_t { moved, leftDragged, rightDragged, otherDragged };

// A pen sample as posted, already clamped: pressure 0…1 (0 unless the pen presses), tilts −1…1.
struct PenFields {
  double pressure = 0;
  double tiltX = 0;
  double tiltY = 0;
  friend bool operator==(const PenFields&, const PenFields&) = default;
};

// The window system's side of synthetic input: each call posts one event (a text chunk's press, a key,
// a button...), marked as the program's own, at once and without waiting. InputInjector decides what to
// post; implementations only translate. A call answers false when the event could not be made or sent;
// nothing is retried. Called from the one queue the injector runs on.
class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // Where the pointer really is, in global display points; nothing when it cannot be read.
  virtual std::optional<Point> pointerLocation() = 0;

  virtual bool movePointer(Point to, PointerMotion motion, const std::optional<PenFields>& pen) = 0;
  // `clickState` counts the clicks of a multiple click (1, 2, 3); a window system that counts clicks in the
  // applications may ignore it, as it may ignore `pen`.
  virtual bool postButton(protocol::MouseButton button, bool down, Point at, int clickState,
                          const std::optional<PenFields>& pen) = 0;
  // One continuous scroll step in pixels; positive dy scrolls up, positive dx left.
  virtual bool postScroll(std::int32_t dx, std::int32_t dy, protocol::ScrollPhase phase) = 0;
  // A key by its Linux input event code (key_codes.h).
  virtual bool postKey(std::uint16_t evdevCode, bool down) = 0;

  // Types `text` (UTF-8, whole user-perceived characters), leaving its last key held until textUp.
  virtual bool textDown(std::string_view text) = 0;
  // Lifts what the last textDown left held; harmless when nothing is.
  virtual bool textUp() = 0;
};

}  // namespace velorine::control
