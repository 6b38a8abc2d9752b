// GEMM candidates that depend on an operation's actual operand shapes, derived from a static
// candidate once those shapes are known.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vez_codegen/mid/operator_candidate.hpp"
#include "vez_codegen/mid/operator_dispatch.hpp"
#include "vez_codegen/mid/pipeline_config.hpp"
#include "vez_codegen/mid/tensor_type.hpp"

namespace vez_codegen::mid {

// One priced partitioning of a parallel reduction; ordered field by field.
struct ReductionDesign {
  std::uint64_t estimated_cycles = 0;
  std::uint64_t exchange_blocks = 0;
  std::uint64_t peak_bytes = 0;
  std::uint64_t idle_tiles = 0;
  std::uint16_t row_partitions = 0;
  std::uint16_t column_partitions = 0;
  std::uint16_t inner_partitions = 0;
  auto operator<=>(const ReductionDesign&) const = default;
};

// One weight grid; ordered field by field, so fewer blocks per tile and then more tiles win.
struct ParameterGrid {
  std::uint32_t blocks_per_tile = 0;
  std::uint32_t tile_use_key = 0;  // 2^32 - 1 minus the tiles used
  std::uint32_t column_partitions = 0;
  std::uint32_t row_partitions = 0;
  auto operator<=>(const ParameterGrid&) const = default;
};

void debug_fmt(std::string& out, const ReductionDesign& design);
void debug_fmt(std::string& out, const ParameterGrid& grid);

// The priced designs that survive selection, best first; reads `config.beam_width` only.
std::vector<ReductionDesign> parallel_reduction_designs(const OperatorCandidate& base,
                                                        std::span<const TensorType> inputs,
                                                        const PipelineConfig& config, GemmOrientation orientation);

// Splits the contraction of an F16 output-stationary GEMM over tile groups whose partial results
// are summed: both weight loads of every surviving design, Normal designs first.
std::vector<OperatorCandidate> parallel_reduction_candidates(const OperatorCandidate& base,
                                                             std::span<const TensorType> inputs,
                                                             const PipelineConfig& config);
std::vector<OperatorCandidate> parallel_reduction_candidates_for_orientation(const OperatorCandidate& base,
                                                                             std::span<const TensorType> inputs,
                                                                             const PipelineConfig& config,
                                                                             GemmOrientation orientation);

// Stores the blocked weight operand `index` on its own rows x columns grid of
// `config.tile_count` tiles; at most one candidate.
std::vector<OperatorCandidate> independent_parameter_storage(const OperatorCandidate& base,
                                                             std::span<const TensorType> inputs, std::size_t index,
                                                             const PipelineConfig& config);

}  // namespace vez_codegen::mid
