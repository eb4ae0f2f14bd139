#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include "base/executor.h"
#include "control/event_poster.h"
#include "control/input_sink.h"

namespace velorine::control {

// The one InputSink: keeps what the phone holds down (buttons, keys, the pen), counts clicks, remembers the
// last point it moved to, plans shortcuts and cuts text into chunks, and hands the resulting events to an
// EventPoster. Bound to the server queue, without a lock (every call checks that in test builds); that
// queue's clock times the click tracker and the last posted point.
class InputInjector final : public InputSink {
 public:
  // Successive clicks of one button within this interval count up to a triple click. Desktop toolkits on
  // X11 count clicks themselves, with this interval by default.
  static constexpr std::chrono::milliseconds kDoubleClickInterval{400};
  // The longest text chunk posted as one event, in UTF-16 code units; a longer character travels alone.
  static constexpr std::size_t kChunkUnits = 20;

  InputInjector(EventPoster& poster, const base::Executor& queue, Rect displayBounds);

  Rect displayBounds() const override;
  void setDisplayBounds(const Rect& bounds) override;
  Point position() override;
  ModifierFlags modifierFlags() const override;

  void moveBy(double dx, double dy) override;
  void move(Point point) override;
  void moveTo(double x, double y, const std::optional<protocol::PencilSample>& pencil) override;
  void button(protocol::MouseButton button, bool down) override;
  void click(protocol::MouseButton button, std::int64_t count) override;
  void scroll(double dx, double dy, protocol::ScrollPhase phase) override;

  void key(std::uint16_t code, bool down) override;
  void shortcut(std::uint16_t code, protocol::KeyModifiers modifiers) override;
  bool typeText(std::string_view text) override;
  bool typeGuardedText(std::string_view text, const std::function<bool()>& condition) override;
  void releaseAll() override;

 private:
  struct LastClick {
    base::Clock::time_point time;
    protocol::MouseButton button;
    int count;
  };
  struct LastPosted {
    Point point;
    base::Clock::time_point time;
  };

  Point clamped(Point point) const;
  std::optional<PenFields> penFields(bool pressing) const;
  int nextClickCount(protocol::MouseButton button);
  void postButton(protocol::MouseButton button, bool down, int clickState);
  bool postKey(std::uint16_t code, bool down);
  // Releases the held modifier keys, or the other held keys, and forgets them.
  void liftHeldKeys(bool modifiers);
  // Both typing operations; `condition` is null for plain typing.
  bool type(std::string_view text, const std::function<bool()>* condition);

  EventPoster& poster_;
  const base::Executor& queue_;
  Rect displayBounds_;
  std::set<protocol::MouseButton> heldButtons_;
  std::set<std::uint16_t> heldKeys_;  // Mac virtual key codes
  std::optional<LastClick> lastClick_;
  std::optional<protocol::PencilSample> pencil_;
  std::optional<LastPosted> lastPosted_;
};

}  // namespace velorine::control
