// One visitor out of several lambdas, for std::visit.
#pragma once

namespace quillfen::core {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace quillfen::core
