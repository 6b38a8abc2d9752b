// How an operator plan runs its kernels over the tiles.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

#include "vez_codegen/mid/tile_kernel_spec.hpp"

namespace vez_codegen::mid {

enum class PointwiseInputMapping : std::uint8_t {
  BroadcastToOutput,  // inputs read at the output's positions, size-1 dimensions broadcast (Add)
  TileLocal,          // every input shard read on the tile that holds it (Gelu, FlashAttention)
};

enum class GemmOrientation : std::uint8_t {
  Normal,   // left is the AMP left operand; output in Amp(Output) order
  Swapped,  // the operands trade roles; output in Amp(TransposedOutput) order
};

namespace gemm_distribution {
// Every output block is computed whole on the tile that holds it.
struct OutputStationary {
  auto operator<=>(const OutputStationary&) const = default;
};
// The reduction axis is split over `inner_partitions` tile groups whose partial results are
// summed, at most `reduction_fan_in` at a time.
struct ParallelReduction {
  std::uint16_t row_partitions = 0;
  std::uint16_t column_partitions = 0;
  std::uint16_t inner_partitions = 0;
  std::uint16_t reduction_fan_in = 0;
  auto operator<=>(const ParallelReduction&) const = default;
};
}  // namespace gemm_distribution

struct GemmDistribution : std::variant<gemm_distribution::OutputStationary, gemm_distribution::ParallelReduction> {
  using variant::variant;
  using OutputStationary = gemm_distribution::OutputStationary;
  using ParallelReduction = gemm_distribution::ParallelReduction;
  auto operator<=>(const GemmDistribution&) const = default;
};

namespace operator_dispatch {
// One kernel run per tile on its shards.
struct Pointwise {
  TileKernelSpec kernel;
  PointwiseInputMapping input_mapping = PointwiseInputMapping::BroadcastToOutput;
  auto operator<=>(const Pointwise&) const = default;
};
// `initialize` runs on the first inner block, `accumulate` on every further one; both repeat
// `inner_block` (depth of one block step) and `output_column_block` (columns of one run).
struct BlockedGemm {
  TileKernelSpec initialize;
  TileKernelSpec accumulate;
  std::uint32_t inner_block = 0;
  std::uint32_t output_column_block = 0;
  GemmOrientation orientation = GemmOrientation::Normal;
  GemmDistribution distribution;
  auto operator<=>(const BlockedGemm&) const = default;
};
// Attention over blocks of keys.
struct BlockedAttention {
  TileKernelSpec query_key;
  TileKernelSpec probability_value;
  std::uint32_t query_block_rows = 0;
  std::uint32_t key_block_rows = 0;
  std::uint32_t padded_query_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
  auto operator<=>(const BlockedAttention&) const = default;
};
struct SplitHeads {
  auto operator<=>(const SplitHeads&) const = default;
};
}  // namespace operator_dispatch

struct OperatorDispatch : std::variant<operator_dispatch::Pointwise, operator_dispatch::BlockedGemm,
                                       operator_dispatch::BlockedAttention, operator_dispatch::SplitHeads> {
  using variant::variant;
  using Pointwise = operator_dispatch::Pointwise;
  using BlockedGemm = operator_dispatch::BlockedGemm;
  using BlockedAttention = operator_dispatch::BlockedAttention;
  using SplitHeads = operator_dispatch::SplitHeads;
  auto operator<=>(const OperatorDispatch&) const = default;
};

void debug_fmt(std::string& out, PointwiseInputMapping mapping);
void debug_fmt(std::string& out, GemmOrientation orientation);
void debug_fmt(std::string& out, const GemmDistribution& distribution);
void debug_fmt(std::string& out, const OperatorDispatch& dispatch);

}  // namespace vez_codegen::mid
