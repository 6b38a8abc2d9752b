// The GEMM lowerings: output-stationary (each output shard computed in place, inner block by
// inner block), its streamed variant for weights split along the inner dimension, and the
// parallel reduction (partial products over inner pieces, a reduction tree, a write-back).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vez_codegen/low/lowering_state.hpp"

namespace vez_codegen::low {

// What the planned `BlockedGemm` dispatch asks for.
struct BlockedGemmPlan {
  mid::TileKernelSpec initialize;
  mid::TileKernelSpec accumulate;
  std::uint32_t inner_block = 0;
  std::uint32_t output_column_block = 0;
  mid::GemmOrientation orientation = mid::GemmOrientation::Normal;
  mid::GemmDistribution distribution;
};

Lowered<void> lower_blocked_gemm(LoweringState& state, const mid::MidOperation& operation,
                                 const BlockedGemmPlan& plan, const mid::OperatorRequirements& requirements,
                                 ListSet& lists);

Lowered<void> lower_parallel_reduction_gemm(LoweringState& state, const mid::MidOperation& operation,
                                            const BlockedGemmPlan& plan,
                                            const mid::GemmDistribution::ParallelReduction& partitions,
                                            const mid::OperatorRequirements& requirements, ListSet& lists);

// The first shard of the list on the tile, else the first shard.
std::optional<LowShardId> prefer_local_shard(std::span<const LowShardId> shards, const LoweringState& state,
                                             std::uint16_t tile);

// The right shards, in list order, whose last extent covers the columns and whose second-to-last
// extent covers the inner range (physically).
std::vector<LowShardId> right_shards_for_block(const LoweringState& state, std::span<const LowShardId> rights,
                                               std::uint32_t column_start, std::uint32_t column_end,
                                               std::uint32_t inner_start, std::uint32_t inner_end);

// Interleaved bytes already claimed on each tile (by tile index) by shards that own their storage
// and hold data (staging buffers and shards sharing another's storage are left out), each with
// `tail` added; a tile's first failure in shard order stands for that tile.
std::vector<Lowered<std::uint32_t>> interleaved_bytes_in_use(const LoweringState& state, std::uint32_t tail);

// Whether any of the shards belongs to a value whose producer was deferred into another reader, so
// that nothing ever fills it.
bool any_unfilled(const LoweringState& state, std::span<const LowShardId> shards);

// Bytes of the interleaved region of tile memory.
inline constexpr std::uint32_t kInterleavedRegionBytes = 0x68000;

}  // namespace vez_codegen::low
