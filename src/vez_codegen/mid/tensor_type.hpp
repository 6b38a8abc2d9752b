// A precision with a layout, and a shape with that format.
#pragma once

#include <compare>
#include <functional>
#include <string>

#include "vez_codegen/graph/shape.hpp"
#include "vez_codegen/mid/layout.hpp"
#include "vez_codegen/mid/precision.hpp"

namespace vez_codegen::mid {

// How the elements of a tensor are stored, independent of its shape. Comparison goes by precision
// first and then by layout, and the defaulted operator also supplies the equality that hashed
// containers need.
struct TensorFormat {
  Precision precision;
  Layout layout;
  auto operator<=>(const TensorFormat&) const = default;
};

// Two types are equal only if both shape and format agree; ordering looks at the shape first.
struct TensorType {
  TensorShape shape;
  TensorFormat format;
  auto operator<=>(const TensorType&) const = default;
};

inline void debug_fmt(std::string& out, const TensorFormat& format) {
  vez_base::debug_record(out, "TensorFormat", "precision", format.precision, "layout", format.layout);
}

inline void debug_fmt(std::string& out, const TensorType& type) {
  vez_base::debug_record(out, "TensorType", "shape", type.shape, "format", type.format);
}

}  // namespace vez_codegen::mid

template <>
struct std::hash<vez_codegen::mid::TensorFormat> {
  std::size_t operator()(const vez_codegen::mid::TensorFormat& f) const noexcept {
    std::size_t seed = 0;
    // The same fields as in the comparison are mixed in, so equal formats hash alike; a field
    // added to the struct belongs here too.
    vez_base::hash_combine(seed, f.precision);
    vez_base::hash_combine(seed, f.layout);
    return seed;
  }
};
template <>
struct std::hash<vez_codegen::mid::TensorType> {
  std::size_t operator()(const vez_codegen::mid::TensorType& t) const noexcept {
    std::size_t seed = 0;
    vez_base::hash_combine(seed, t.shape);
    // Builds on the format hash above, which must be declared before this use.
    vez_base::hash_combine(seed, t.format);
    return seed;
  }
};
