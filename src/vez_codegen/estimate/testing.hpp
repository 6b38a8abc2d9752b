// Layout shorthands for the estimate and cost tests.
#pragma once

#include <optional>
#include <vector>

#include "vez_codegen/mid/tensor_type.hpp"

namespace vez_codegen::estimate::testing {

using mid::AxisTiling;
using mid::ElementOrder;
using mid::Layout;
using mid::MemoryClass;
using mid::Padding;
using mid::Precision;
using mid::TensorAxis;
using mid::TensorShape;
using mid::TensorTiling;
using mid::TensorType;

// A `k` of 1 is the last dimension. `block` is the unit to which the extent is padded and in which
// it is split.
inline AxisTiling from_end(std::uint16_t k, std::uint16_t partitions, std::uint32_t block,
                           Padding padding = Padding::Zero, std::optional<std::uint16_t> stride = std::nullopt) {
  return AxisTiling{TensorAxis::FromEnd(k), partitions, block, padding, stride};
}

// `tiles` is the total with replicas included: 4 tiles with 2 replicas leave 2 distinct parts.
inline Layout layout(std::uint16_t tiles, std::uint16_t replicas, std::vector<AxisTiling> axes,
                     ElementOrder order = ElementOrder::RowMajor, MemoryClass memory = MemoryClass::Vez21Standard) {
  return Layout{order, TensorTiling{tiles, replicas, std::move(axes)}, memory};
}

// Pass the precision explicitly when a test depends on the element size; otherwise an element
// takes two bytes.
inline TensorType tensor(std::vector<std::uint32_t> dims, Layout l, Precision p = Precision::F16) {
  return TensorType{TensorShape{std::move(dims)}, mid::TensorFormat{p, std::move(l)}};
}

}  // namespace vez_codegen::estimate::testing
