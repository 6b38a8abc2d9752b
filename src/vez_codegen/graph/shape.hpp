// The logical shape of a tensor.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vez_base/debug.hpp"
#include "vez_base/hash_combine.hpp"

namespace vez_codegen::graph {

// Dimensions outermost first; an empty list is a scalar.
struct TensorShape {
  std::vector<std::uint32_t> dimensions;

  std::size_t rank() const { return dimensions.size(); }
  // The product of the dimensions (1 for a scalar), not checked for overflow: no shape the
  // builders accept comes near 2^64 elements.
  std::uint64_t elements() const {
    std::uint64_t product = 1;
    for (std::uint32_t d : dimensions) product *= d;
    return product;
  }

  auto operator<=>(const TensorShape&) const = default;
};

inline void debug_fmt(std::string& out, const TensorShape& shape) {
  vez_base::debug_tuple(out, "TensorShape", shape.dimensions);
}

}  // namespace vez_codegen::graph

template <>
struct std::hash<vez_codegen::graph::TensorShape> {
  std::size_t operator()(const vez_codegen::graph::TensorShape& shape) const noexcept {
    std::size_t seed = shape.dimensions.size();
    for (std::uint32_t d : shape.dimensions) vez_base::hash_combine(seed, d);
    return seed;
  }
};
