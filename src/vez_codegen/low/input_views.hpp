// Windows of an operand value on a consuming tile: the operand's own shard narrowed, or, when the
// operand is a deferred rearrangement result whose shards are never filled, the region gathered
// from the rearrangement's source into a staging shard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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
// its padding zero, recorded for the consuming operation. A remote piece whose runs are not whole
// words is first packed into a flat block on its own tile: `packing` holds those copies, which the
// caller appends before its exchange phase, and `packed` the block of each piece, made once for
// all its readers.
struct PaddedGather {
  PendingRuns& runs;
  std::optional<graph::OperationId> operation;
  TileCopies& packing;
  std::map<ShardView, LowShardId>& packed;
};

// Pieces gathered from other tiles, before their destination views are made: per source view,
// the staging shards that receive it, in the order asked. Each destination is its staging shard's
// view of the source view's extents, so a gather of a whole operand onto every tile names millions
// of views that are made at the end, all at once, each list at its final size.
using GatherMap = std::map<ShardView, std::vector<LowShardId>, std::less<>>;

// Appends every gathered destination view to `exchanges`, after those it holds for the same source.
// The lists are filled on `workers` threads.
void move_gathered_into(GatherMap&& gathered, ExchangeMap& exchanges, std::size_t workers);

// The view the kernel on `tile` reads. Exchanges and copies that gather a deferred operand are
// added to the caller's map and list; with `gathered`, the exchanges go there instead, for
// `move_gathered_into`. Without `padded`, a gathered operand's padding stays unwritten.
Lowered<ShardView> dispatch_input_view(LoweringState& state, mid::MidValueId value, std::uint16_t tile,
                                       std::span<const ViewRange> ranges, ExchangeMap& exchanges,
                                       TileCopies& copies, std::optional<PaddedGather> padded = std::nullopt,
                                       GatherMap* gathered = nullptr);

// Finds the overlaps of the value's shards with each of `regions` not yet memoized, on the state's
// workers, and memoizes them for `dispatch_input_view` and `intersecting_shards`. Nothing else
// changes: a region's overlaps are the same whenever they are found.
void remember_overlaps(LoweringState& state, mid::MidValueId value, std::vector<ShardExtents> regions);

// The overlaps of the value's shards with `extents`, one per distinct overlap in extent order,
// each served by a replica on `tile` when there is one. Memoized per (value, extents).
Lowered<std::vector<IntersectingPiece>> intersecting_shards(LoweringState& state, mid::MidValueId value,
                                                            std::span<const ShardExtent> extents,
                                                            std::uint16_t tile);

}  // namespace vez_codegen::low
