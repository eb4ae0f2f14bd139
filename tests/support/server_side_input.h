/*
 * Puts an executor between a test and an InputInjector. Each method of the input interface wraps
 * the matching injector call in a lambda and hands it to on(), which passes it to the queue's
 * sync() and gives the result back to the caller. The queue given to the injector is the same one
 * that runs these calls.
 */
#pragma once

// An InputInjector called the way the server calls it: every call runs on the injector's queue. Tests
// drive it from their own thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/manual_executor.h"
#include "control/input_injector.h"

namespace velorine::testing {

class ServerSideInput final : public control::InputSink {
 public:
  // The queue is held by reference and must outlive this object. The injector itself is
  // constructed on the calling thread, not through the queue.
  ServerSideInput(control::EventPoster& poster, base::ManualExecutor& queue, control::Rect bounds)
      : queue_(queue), injector_(poster, queue, bounds) {}

  control::Rect displayBounds() const override { return on([&] { return injector_.displayBounds(); }); }
  void setDisplayBounds(const control::Rect& bounds) override { on([&] { injector_.setDisplayBounds(bounds); }); }
  control::Point position() override { return on([&] { return injector_.position(); }); }
  control::ModifierFlags modifierFlags() const override { return on([&] { return injector_.modifierFlags(); }); }
  void moveBy(double dx, double dy) override { on([&] { injector_.moveBy(dx, dy); }); }
  void move(control::Point point) override { on([&] { injector_.move(point); }); }
  void moveTo(double x, double y, const std::optional<protocol::PencilSample>& pencil) override {
    on([&] { injector_.moveTo(x, y, pencil); });
  }
  void button(protocol::MouseButton button, bool down) override { on([&] { injector_.button(button, down); }); }
  void click(protocol::MouseButton button, std::int64_t count) override { on([&] { injector_.click(button, count); }); }
  void scroll(double dx, double dy, protocol::ScrollPhase phase) override { on([&] { injector_.scroll(dx, dy, phase); }); }
  void key(std::uint16_t code, bool down) override { on([&] { injector_.key(code, down); }); }
  void shortcut(std::uint16_t code, protocol::KeyModifiers modifiers) override {
    on([&] { injector_.shortcut(code, modifiers); });
  }
  bool typeText(std::string_view text) override { return on([&] { return injector_.typeText(text); }); }
  // The condition is handed on by reference, so it is called from within the injector's call and
  // not beforehand.
  bool typeGuardedText(std::string_view text, const std::function<bool()>& condition) override {
    return on([&] { return injector_.typeGuardedText(text, condition); });
  }
  void releaseAll() override { on([&] { injector_.releaseAll(); }); }

 private:
  // For a lambda that returns nothing the result type is void, and returning a void expression is
  // allowed, so one template serves both kinds. It is const so that the const getters can use it.
  template <class F>
  std::invoke_result_t<F&> on(F fn) const {
    return queue_.sync(fn);
  }

  base::ManualExecutor& queue_;
  control::InputInjector injector_;
};

}  // namespace velorine::testing
