/*
 * Turns posted input into values in one vector, so a test can check both the content and the order
 * of events across kinds. Pointer moves, buttons and scrolls are always recorded and answer true,
 * while keys and text go through record(), which first spends a refusal counter. The event structs
 * compare field by field, so whole lists can be matched, either directly or through eventsOf().
 */
#pragma once

// An EventPoster that records every event in order, with a pointer location and failures the test sets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "control/event_poster.h"

namespace velorine::fakes {

class RecordingEventPoster final : public control::EventPoster {
 public:
  struct Move {
    control::Point to;
    control::PointerMotion motion;
    std::optional<control::PenFields> pen;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Button {
    protocol::MouseButton button;
    bool down;
    control::Point at;
    int clickState;
    std::optional<control::PenFields> pen;
    friend bool operator==(const Button&, const Button&) = default;
  };
  struct Scroll {
    std::int32_t dx;
    std::int32_t dy;
    protocol::ScrollPhase phase;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  struct Key {
    std::uint16_t evdevCode;
    bool down;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct TextDown {
    std::string text;
    friend bool operator==(const TextDown&, const TextDown&) = default;
  };
  struct TextUp {
    friend bool operator==(const TextUp&, const TextUp&) = default;
  };
  using Event = std::variant<Move, Button, Scroll, Key, TextDown, TextUp>;

  // ---- what the test reads ----
  std::vector<Event> events;

  // Keeps the relative order within one kind but loses how kinds interleave; check that on
  // `events`. E must be one of the alternatives of Event, or get_if does not compile.
  template <class E>
  std::vector<E> eventsOf() const {
    std::vector<E> found;
    for (const auto& event : events) {
      if (const auto* e = std::get_if<E>(&event)) found.push_back(*e);
    }
    return found;
  }

  // ---- what the test sets ----
  std::optional<control::Point> pointer = control::Point{500, 400};
  // The next this many events of each kind are refused (not recorded, answered false).
  int refuseKeys = 0;
  int refuseTextDowns = 0;
  int refuseTextUps = 0;

  // ---- EventPoster ----
  std::optional<control::Point> pointerLocation() override { return pointer; }
  bool movePointer(control::Point to, control::PointerMotion motion,
                   const std::optional<control::PenFields>& pen) override {
    // `pointer` is left as it was, so pointerLocation() does not follow recorded moves.
    events.emplace_back(Move{to, motion, pen});
    return true;
  }
  bool postButton(protocol::MouseButton button, bool down, control::Point at, int clickState,
                  const std::optional<control::PenFields>& pen) override {
    events.emplace_back(Button{button, down, at, clickState, pen});
    return true;
  }
  bool postScroll(std::int32_t dx, std::int32_t dy, protocol::ScrollPhase phase) override {
    events.emplace_back(Scroll{dx, dy, phase});
    return true;
  }
  bool postKey(std::uint16_t evdevCode, bool down) override { return record(refuseKeys, Key{evdevCode, down}); }
  // The text is copied because the view may dangle once the call returns.
  bool textDown(std::string_view text) override { return record(refuseTextDowns, TextDown{std::string(text)}); }
  bool textUp() override { return record(refuseTextUps, TextUp{}); }

 private:
  // The counter comes by reference so that each refusal uses one up. With refuseKeys at 1, a key
  // down answers false and leaves no event, then its key up is recorded and answers true.
  bool record(int& refusals, Event event) {
    if (refusals > 0) {
      --refusals;
      return false;
    }
    events.push_back(std::move(event));
    return true;
  }
};

}  // namespace velorine::fakes
