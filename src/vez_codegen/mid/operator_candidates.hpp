// The fixed lists of plan templates the planner tries for every operation, one list per tile
// count, and the builders of single templates.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vez_codegen/mid/mid_operator.hpp"
#include "vez_codegen/mid/operator_candidate.hpp"
#include "vez_codegen/mid/precision.hpp"
#include "vez_codegen/mid/tensor_type.hpp"

namespace vez_codegen::mid {

// R row groups by C column groups of output tiles, R·C = tile_count. `column_major` goes to the
// grid layout constructors and gives the left operand's rows tile stride 1 instead of C.
struct AmpGrid {
  std::uint16_t tile_count = 0;
  std::uint16_t row_groups = 0;
  std::uint16_t column_groups = 0;
  bool column_major = false;
};

// The candidates of `tile_count`, then of the powers of two below it, without duplicates.
std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count);

// Every candidate of one tile count, first occurrences kept.
std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t tile_count);

// The same before duplicates are removed.
std::vector<OperatorCandidate> listed_operator_candidates(std::uint16_t tile_count);

// A GEMM whose right operand is split over the grid's column groups and `weight_row_partitions`
// row parts (in interleaved memory when `interleaved_weights`), and whose left operand is split
// by rows over the row groups.
OperatorCandidate amp_grid_gemm_operator_candidate(Precision multiply, std::uint32_t row_block,
                                                   std::uint32_t access_tail_bytes,
                                                   std::uint32_t output_column_block, AmpGrid grid,
                                                   std::uint16_t weight_row_partitions, bool interleaved_weights);

OperatorCandidate pointwise_operator_candidate(MidOperator operator_, std::span<const TensorFormat> input_formats,
                                               TensorFormat output_format);

// One input and a result that keeps whatever layout the input has.
OperatorCandidate format_preserving_unary_candidate(MidOperator operator_, TensorFormat format);

// Drops every candidate equal to an earlier one; the first occurrence keeps its place.
void remove_duplicate_candidates(std::vector<OperatorCandidate>& candidates);

}  // namespace vez_codegen::mid
