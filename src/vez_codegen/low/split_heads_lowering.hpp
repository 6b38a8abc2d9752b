// Split heads: [B, N, C] into [B·H, N, C/H], row r of the result being batch r / H, head r mod H.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vez_codegen/low/lowering_state.hpp"

namespace vez_codegen::low {

Lowered<void> lower_split_heads(LoweringState& state, const mid::MidOperation& operation, ListSet& lists);

// The input region one result shard (one batch-head row, at most one head wide) reads, and the
// channel offset of its head. Result padding is never asked of the input.
Lowered<std::pair<std::vector<ShardExtent>, std::uint32_t>> split_head_source_extents(
    std::span<const ShardExtent> extents, std::uint32_t heads, std::uint32_t head_width);

}  // namespace vez_codegen::low
