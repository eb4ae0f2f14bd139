#pragma once

namespace velorine::base {

// One visitor from several lambdas, for std::visit over a message variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace velorine::base
