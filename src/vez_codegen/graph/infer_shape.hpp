// Shape inference: the result shape of an operation from the shapes of its inputs.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vez_codegen/graph/ids.hpp"
#include "vez_codegen/graph/operation.hpp"
#include "vez_codegen/graph/shape.hpp"

namespace vez_codegen::graph {

// The result shape, or the message that the builders wrap as `InvalidShape`. Inputs beyond
// those a kind reads are ignored.
std::expected<TensorShape, std::string> infer_shape(const OperationKind& kind, std::span<const ValueId> inputs,
                                                    const std::map<ValueId, TensorShape>& shapes);

// Right-aligned broadcasting, where a dimension of 1 stretches to the other side's.
std::expected<std::vector<std::uint32_t>, std::string> broadcast(std::span<const std::uint32_t> left,
                                                                 std::span<const std::uint32_t> right);

}  // namespace vez_codegen::graph
