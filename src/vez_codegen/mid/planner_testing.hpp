// Shorthands for the planner's tests: types, whole-tensor and row-split layouts, graph operations.
#pragma once

#include <cstdint>
#include <vector>

#include "vez_codegen/graph/operation.hpp"
#include "vez_codegen/mid/tensor_type.hpp"

namespace vez_codegen::mid::testing {

using Dims = std::vector<std::uint32_t>;

// The whole tensor on one tile.
inline Layout whole(MemoryClass memory = MemoryClass::Vez21Standard, ElementOrder order = ElementOrder::RowMajor) {
  return Layout{order, TensorTiling{1, 1, {}}, memory};
}

// The second-to-last dimension split over `tiles`, as an automatic input starts out.
inline Layout rows(std::uint16_t tiles, ElementOrder order = ElementOrder::RowMajor) {
  return Layout{order,
                TensorTiling{tiles, 1, {AxisTiling{TensorAxis::FromEnd(2), tiles, 1, Padding::Reject, std::nullopt}}},
                MemoryClass::Vez21Standard};
}

inline TensorType type(Dims shape, Layout layout, Precision precision = Precision::F16) {
  return TensorType{TensorShape{std::move(shape)}, TensorFormat{precision, std::move(layout)}};
}

inline graph::Operation operation(graph::OperationKind kind, std::vector<graph::ValueId> inputs,
                                  graph::ValueId result, std::uint32_t id = 0) {
  return graph::Operation{std::move(inputs), {result}, std::move(kind), graph::OperationId{id}};
}

}  // namespace vez_codegen::mid::testing
