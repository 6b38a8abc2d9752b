// The generated inputs of a diagnostic run and their encoding into the host calls' bytes, and the
// element list of a shard that both the encoding and the checkpoint readback walk.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "tovarin/diagnostic/diagnostic_error.hpp"
#include "tovarin/diagnostic/host_evaluator.hpp"
#include "vez_codegen/graph/compute_graph.hpp"
#include "vez_codegen/package/diagnostic_package.hpp"

namespace tovarin::diagnostic {

struct PreparedInputs {
  ValueMap values;                         // every graph input's generated tensor
  std::vector<std::uint8_t> weight_bytes;  // for "initialize"
  std::vector<std::uint8_t> input_bytes;   // for "run"
};

// Value `index` of a graph input with this seed and role, before rounding to its precision.
float generated_value(std::uint64_t seed, float scale, std::uint64_t index);

std::expected<PreparedInputs, DiagnosticError> prepare_inputs(const vez_codegen::graph::ComputeGraph& graph,
                                                              const vez_codegen::package::DiagnosticPackage& package);

// (element index in the whole tensor, byte offset in the shard's storage), in storage-span order.
using ShardElement = std::pair<std::uint64_t, std::uint32_t>;
std::expected<std::vector<ShardElement>, DiagnosticError> shard_elements(
    const vez_codegen::package::DiagnosticTensor& tensor, const vez_codegen::package::DiagnosticShard& shard);

}  // namespace tovarin::diagnostic
