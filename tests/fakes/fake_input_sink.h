/*
 * Each command a caller gives is turned into a small value struct and appended to one variant
 * list, `calls`, so a test can compare whole sequences, order across kinds included. Queries only
 * read back fields and leave no entry. Setting the display bounds is the one command that also
 * changes what a query answers; pointer, key and modifier commands are recorded and nothing more.
 * Typing calls return results the test chose, and are recorded whether they succeed or not.
 */
#pragma once

// An InputSink that records every call in order and answers from fields the test sets.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/input_sink.h"

namespace velorine::fakes {

class FakeInputSink final : public control::InputSink {
 public:
  struct SetDisplayBounds {
    control::Rect bounds;
    friend bool operator==(const SetDisplayBounds&, const SetDisplayBounds&) = default;
  };
  struct MoveBy {
    double dx;
    double dy;
    friend bool operator==(const MoveBy&, const MoveBy&) = default;
  };
  struct Move {
    control::Point point;
    friend bool operator==(const Move&, const Move&) = default;
  };
  // Equality covers `pencil` too, so a move without a sample never equals one with a sample at the
  // same x and y.
  struct MoveTo {
    double x;
    double y;
    std::optional<protocol::PencilSample> pencil;
    friend bool operator==(const MoveTo&, const MoveTo&) = default;
  };
  struct Button {
    protocol::MouseButton button;
    bool down;
    friend bool operator==(const Button&, const Button&) = default;
  };
  struct Click {
    protocol::MouseButton button;
    std::int64_t count;
    friend bool operator==(const Click&, const Click&) = default;
  };
  struct Scroll {
    double dx;
    double dy;
    protocol::ScrollPhase phase;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  struct Key {
    std::uint16_t code;
    bool down;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Shortcut {
    std::uint16_t code;
    protocol::KeyModifiers modifiers;
    friend bool operator==(const Shortcut&, const Shortcut&) = default;
  };
  // Owns its text, since the view passed to typeText need not outlive the call.
  struct TypeText {
    std::string text;
    friend bool operator==(const TypeText&, const TypeText&) = default;
  };
  // `conditionHeld` is what the condition answered when the fake asked it (once, before typing).
  struct TypeGuardedText {
    std::string text;
    bool conditionHeld;
    friend bool operator==(const TypeGuardedText&, const TypeGuardedText&) = default;
  };
  // Has no fields, so two of these are always equal; only their place in `calls` tells them apart.
  struct ReleaseAll {
    friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
  };
  using Call = std::variant<SetDisplayBounds, MoveBy, Move, MoveTo, Button, Click, Scroll, Key, Shortcut, TypeText,
                            TypeGuardedText, ReleaseAll>;

  // ---- what the test reads ----
  std::vector<Call> calls;

  // Copies out the entries of one kind in call order, dropping their order relative to other
  // kinds. `C` must be one of the alternatives of `Call`, or std::get_if does not compile.
  template <class C>
  std::vector<C> callsOf() const {
    std::vector<C> found;
    for (const auto& call : calls) {
      if (const auto* c = std::get_if<C>(&call)) found.push_back(*c);
    }
    return found;
  }

  // ---- what the test sets ----
  control::Rect bounds{0, 0, 1920, 1080};
  // The centre of the default bounds (1920 / 2, 1080 / 2). Neither the move calls nor new bounds
  // change it, so a test that needs the pointer to follow must set it.
  control::Point pointer{960, 540};
  control::ModifierFlags modifiers;
  bool typeTextResult = true;
  // The result of guarded typing when its condition holds; a failing condition always gives false.
  bool typeGuardedTextResult = true;

  // ---- InputSink ----
  control::Rect displayBounds() const override { return bounds; }
  void setDisplayBounds(const control::Rect& newBounds) override {
    bounds = newBounds;
    calls.emplace_back(SetDisplayBounds{newBounds});
  }
  control::Point position() override { return pointer; }
  control::ModifierFlags modifierFlags() const override { return modifiers; }
  void moveBy(double dx, double dy) override { calls.emplace_back(MoveBy{dx, dy}); }
  void move(control::Point point) override { calls.emplace_back(Move{point}); }
  void moveTo(double x, double y, const std::optional<protocol::PencilSample>& pencil) override {
    calls.emplace_back(MoveTo{x, y, pencil});
  }
  void button(protocol::MouseButton b, bool down) override { calls.emplace_back(Button{b, down}); }
  // One entry whatever the count: a double click is Click{b, 2}, with no Button entries for its
  // presses and releases.
  void click(protocol::MouseButton b, std::int64_t count) override { calls.emplace_back(Click{b, count}); }
  void scroll(double dx, double dy, protocol::ScrollPhase phase) override { calls.emplace_back(Scroll{dx, dy, phase}); }
  void key(std::uint16_t code, bool down) override { calls.emplace_back(Key{code, down}); }
  void shortcut(std::uint16_t code, protocol::KeyModifiers mods) override { calls.emplace_back(Shortcut{code, mods}); }
  bool typeText(std::string_view text) override {
    calls.emplace_back(TypeText{std::string(text)});
    return typeTextResult;
  }
  bool typeGuardedText(std::string_view text, const std::function<bool()>& condition) override {
    // An empty condition counts as not held; calling an empty std::function would throw. Asking
    // before recording puts any calls the condition itself makes on this sink ahead of this entry.
    const bool held = condition && condition();
    calls.emplace_back(TypeGuardedText{std::string(text), held});
    // With a true condition and `typeGuardedTextResult` false, this returns false while the entry
    // says `conditionHeld` true, so a test can tell failed typing from a refused condition.
    return held && typeGuardedTextResult;
  }
  // Adds no Button or Key entries for what is still down, and leaves `modifiers` as the test set
  // it.
  void releaseAll() override { calls.emplace_back(ReleaseAll{}); }
};

}  // namespace velorine::fakes
