#pragma once
// A visitor made of lambdas, for std::visit.

namespace tavimo::core {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace tavimo::core
