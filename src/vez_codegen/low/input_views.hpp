// Windows of an operand value on a consuming tile: the operand's own shard narrowed, or, when the
// operand is a deferred rearrangement result whose shards are never filled, the region gathered
// from the rearrangement's source into a staging shard.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vez_codegen/low/lowering_state.hpp"

namespace vez_codegen::low {

// One distinct overlap of a value's shards with a region, and the shard that serves it.
using IntersectingPiece = std::pair<std::vector<ShardExtent>, LowShardId>;

// Kernel runs a lowering records after its exchange phase and local copies.
using PendingRuns = std::vector<std::pair<std::uint16_t, KernelRun>>;

// Where a gathered operand that has padding is finished: a rearrangement kernel run that writes
// its padding zero, recorded for the consuming operation.
struct PaddedGather {
  PendingRuns& runs;
  std::optional<graph::OperationId> operation;
};

// The view the kernel on `tile` reads. Exchanges and copies that gather a deferred operand are
// added to the caller's map and list. Without `padded`, a gathered operand's padding stays unwritten.
Lowered<ShardView> dispatch_input_view(LoweringState& state, mid::MidValueId value, std::uint16_t tile,
                                       std::span<const ViewRange> ranges, ExchangeMap& exchanges,
                                       TileCopies& copies, std::optional<PaddedGather> padded = std::nullopt);

// The overlaps of the value's shards with `extents`, one per distinct overlap in extent order,
// each served by a replica on `tile` when there is one. Memoized per (value, extents).
Lowered<std::vector<IntersectingPiece>> intersecting_shards(LoweringState& state, mid::MidValueId value,
                                                            std::span<const ShardExtent> extents,
                                                            std::uint16_t tile);

}  // namespace vez_codegen::low
