/*
 * Carries either a result or an error in one variant, so a caller has to test before it reads.
 * Index 0 is the value and index 1 the error, and every value accessor goes through one check.
 */
#pragma once

#include <stdexcept>
#include <utility>
#include <variant>

namespace velorine::base {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

// A value or the reason there is none (std::expected is C++23).
template <class T, class E>
class Expected {
 public:
  // Building by index rather than by type keeps the two cases apart even when T and E are the same
  // type.
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  template <class G>
  Expected(Unexpected<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}  // NOLINT

  bool hasValue() const { return state_.index() == 0; }
  explicit operator bool() const { return hasValue(); }

  T& value() & { return checked(); }
  // The cast only reaches the shared check, which changes nothing; the result is const again.
  const T& value() const& { return const_cast<Expected*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Throws std::bad_variant_access when a value is held, so test first.
  const E& error() const { return std::get<1>(state_); }

 private:
  T& checked() {
    // `*` and `->` end here too, so reading a failed result throws instead of being undefined.
    if (!hasValue()) throw std::logic_error("Expected holds no value");
    return std::get<0>(state_);
  }
  std::variant<T, E> state_;
};

}  // namespace velorine::base
