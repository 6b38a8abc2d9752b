// The host reference of a diagnostic run: the whole compute graph evaluated in single precision,
// every operation rounded on its own (no contraction), sums in a fixed order, and the values the
// card stores in half precision rounded the same way. Numerical tests of lowered programs use it
// too, with the precisions their program stores.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "tovarin/diagnostic/diagnostic_error.hpp"
#include "vez_codegen/graph/compute_graph.hpp"
#include "vez_codegen/mid/precision.hpp"
#include "vez_codegen/package/diagnostic_package.hpp"

namespace tovarin::diagnostic {

struct HostTensor {
  std::vector<std::uint32_t> shape;  // outermost first
  std::vector<float> values;         // row-major, last axis fastest
  friend bool operator==(const HostTensor&, const HostTensor&) = default;
};

using ValueMap = std::map<vez_codegen::graph::ValueId, HostTensor>;
// Only values named here are rounded; every other value keeps its full f32 result.
using PrecisionMap = std::map<vez_codegen::graph::ValueId, vez_codegen::mid::Precision>;

// What `precision` holds of `x`: F16 rounds to nearest, ties to even; F32 and F8F143 keep it.
float quantize(vez_codegen::mid::Precision precision, float x);

std::expected<std::vector<std::uint32_t>, DiagnosticError> broadcast_shape(const std::vector<std::uint32_t>& left,
                                                                           const std::vector<std::uint32_t>& right);
// Coordinates of a flat row-major index, outermost first.
std::vector<std::uint32_t> decode_index(std::uint64_t index, const std::vector<std::uint32_t>& shape);

std::expected<HostTensor, DiagnosticError> add(const HostTensor& left, const HostTensor& right);

std::vector<HostTensor> repeat_values(const std::vector<vez_codegen::graph::ValueId>& ids, const ValueMap& values);

// The precisions of every checkpointed value (the last record of a value wins) and of the values
// computed inside repeat bodies.
PrecisionMap precision_map(const vez_codegen::package::DiagnosticPackage& package);

// Evaluates `operations` in order into `values`; repeat bodies recursively.
std::expected<void, DiagnosticError> evaluate_operations(const std::vector<vez_codegen::graph::Operation>& operations,
                                                         const vez_codegen::graph::ComputeGraph& graph,
                                                         ValueMap& values, const PrecisionMap& precisions);

// The graph's top-level operations on the generated inputs in `values`, rounded as the package says.
std::expected<ValueMap, DiagnosticError> evaluate(const vez_codegen::graph::ComputeGraph& graph,
                                                  const vez_codegen::package::DiagnosticPackage& package,
                                                  ValueMap values);

}  // namespace tovarin::diagnostic
