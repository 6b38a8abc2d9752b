// A visitor built from lambdas, one per alternative of a variant.
#pragma once

namespace vez_base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace vez_base
