// The working state of tile lowering and the operations through which every lowering adds to the
// low-level program. Records are only appended through these operations, so every index in a
// work list names an existing record and every index fits 32 bits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vez_codegen/low/low_lowering_error.hpp"
#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/mid/mid_program.hpp"
#include "vez_codegen/storage/byte_span.hpp"

namespace vez_codegen::low {

// The work lists a lowering appends to: list t belongs to tile t.
using ListSet = std::vector<TileWorkList>;

// Source view → the views it is delivered into; ordered so that phases come out sorted. Also
// looked up by `ShardViewRef`.
using ExchangeMap = std::map<ShardView, std::vector<ShardView>, std::less<>>;

// Pending tile-local copies, each with its tile.
using TileCopies = std::vector<std::pair<std::uint16_t, LocalCopy>>;

// A value whose producer was deferred into its consumer: row-major scratch copies of the source
// value's shards (in its shard order) and the part count of the reshape.
struct DeferredValue {
  std::vector<LowShardId> shards;
  std::uint32_t parts = 0;
  friend bool operator==(const DeferredValue&, const DeferredValue&) = default;
};

// One (extent position, start, end) narrowing of a view.
struct ViewRange {
  std::uint64_t position = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

template <class T>
using Lowered = std::expected<T, LowLoweringError>;

// Orders (value, extents) keys as std::pair does, and looks them up by extents held elsewhere
// without copying them.
struct IntersectionKeyLess {
  using is_transparent = void;
  using Key = std::pair<mid::MidValueId, std::span<const ShardExtent>>;
  static Key key(const std::pair<mid::MidValueId, std::vector<ShardExtent>>& k) { return {k.first, k.second}; }
  static Key key(const Key& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const Key x = key(a);
    const Key y = key(b);
    if (x.first != y.first) return x.first < y.first;
    return std::lexicographical_compare(x.second.begin(), x.second.end(), y.second.begin(), y.second.end());
  }
};

// The overlap of two extent lists' logical ranges, position by position over the shorter list;
// nothing when any position is disjoint. Intersections never include padding.
std::optional<ShardExtents> intersect_extents(std::span<const ShardExtent> a, std::span<const ShardExtent> b);
// Whether `intersect_extents` would give a list, without making it.
inline bool extents_overlap(std::span<const ShardExtent> a, std::span<const ShardExtent> b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (std::max(a[i].start, b[i].start) >= std::min(a[i].logical_end, b[i].logical_end)) return false;
  }
  return true;
}

struct ValueOverlapIndex;

struct LoweringState {
  std::vector<LowShard> shards;
  std::vector<std::vector<LowShardId>> value_shards;  // index = MidValueId, shard order
  std::vector<ExchangePhase> phases;
  std::vector<KernelRun> kernel_runs;
  std::vector<LocalCopy> local_copies;
  std::vector<RepeatRun> repeat_runs;
  std::vector<std::shared_ptr<const KernelRunMetadata>> kernel_metadata;  // distinct records only
  std::size_t last_kernel_metadata = 0;  // the record found last: runs in a row mostly share one
  std::map<mid::MidValueId, mid::MidValueId> deferred_conversions;        // result → source
  std::map<mid::MidValueId, DeferredValue> deferred_values;
  std::map<std::pair<mid::MidValueId, std::vector<ShardExtent>>,
           std::vector<std::pair<std::vector<ShardExtent>, std::vector<LowShardId>>>, IntersectionKeyLess>
      intersection_cache;
  // A value's shards indexed by their extents, made when `intersection_cache` first misses for it.
  std::map<mid::MidValueId, std::shared_ptr<const ValueOverlapIndex>> overlap_indices;
  // Whether a piece of a gathered operand's source lies in runs of whole words, by the piece: every
  // tile that gathers an overlapping window asks again.
  std::map<ShardView, bool, std::less<>> pieces_in_words;
  std::uint16_t tile_count = 0;
  std::size_t workers = 1;  // for the per-destination work of a lowering

  // Cuts every value of the program into shards and chooses each shard's tile, on up to `workers`
  // threads, which the state keeps for its lowering; what it makes does not depend on their count.
  static Lowered<LoweringState> make(const mid::MidGraph& mid, std::uint16_t tile_count, std::size_t workers = 1);

  // --- primitives ---
  Lowered<LowShardId> push_shard(LowShard shard);
  // The value's shard on a tile: the one at position `tile` of its list when it lies there, else
  // the first in shard order that does.
  Lowered<LowShardId> local_shard(mid::MidValueId value, std::uint16_t tile) const;
  // The value's shard list, or `UnknownValue` when it has none.
  Lowered<std::span<const LowShardId>> shards_of(mid::MidValueId value) const;
  const LowShard& shard(LowShardId id) const { return shards[id.value]; }
  ShardView full_view(LowShardId id) const { return shard(id).full_view(); }
  Lowered<ShardView> narrow_view(LowShardId id, std::span<const ViewRange> ranges) const;
  // Records one exchange phase on every list; an empty map records nothing. The map's views move
  // into the phase.
  Lowered<void> append_phase(ExchangeMap&& exchanges, const WorkProvenance& provenance, ListSet& lists);
  Lowered<void> append_phase(const ExchangeMap& exchanges, const WorkProvenance& provenance, ListSet& lists) {
    return append_phase(ExchangeMap(exchanges), provenance, lists);
  }
  Lowered<void> append_kernel(ListSet& lists, std::uint16_t tile, KernelRun run);
  Lowered<void> append_local_copy(ListSet& lists, std::uint16_t tile, LocalCopy copy);
  Lowered<void> append_local_copies(ListSet& lists, const TileCopies& copies);
  bool has_deferred_value(mid::MidValueId value) const;
  // Stored bytes of a shard plus `extra`, rounded up to `alignment` (0 counts as 1).
  Lowered<std::uint32_t> shard_stride(LowShardId id, std::uint32_t alignment, std::uint32_t extra) const;
  // A flat row-major block on `tile` of `elements` elements of `like`'s precision, rounded up to
  // whole words: what an exchange of a piece whose own runs are not whole words sends and receives.
  Lowered<LowShardId> push_flat_block(const mid::TensorType& like, std::uint64_t elements, std::uint16_t tile);
  // The first `elements` of a flat block.
  static ShardView flat_prefix(LowShardId flat, std::uint64_t elements);

  // --- lowerings ---
  // One operation list into fresh work lists, one per tile.
  Lowered<ListSet> lower_region(std::span<const mid::MidOperation> operations,
                                std::span<const mid::MidValueId> results, bool diagnostic);
  Lowered<void> lower_operator(const mid::MidOperation& operation, ListSet& lists);
  Lowered<void> lower_pointwise(const mid::MidOperation& operation, const mid::TileKernelSpec& kernel,
                                mid::PointwiseInputMapping mapping, const mid::OperatorRequirements& requirements,
                                ListSet& lists);
  std::optional<ShardView> broadcast_view_for_extents(LowShardId source, LowShardId output,
                                                      std::span<const ShardExtent> output_extents) const;
  Lowered<void> lower_conversion(const mid::MidOperation& operation, ListSet& lists);
  // Moves each (source view, destination view) pair's elements with local copies and one
  // exchange phase; `logical` pairs elements in logical order and stages where orders differ.
  Lowered<void> lower_mapped_views(std::vector<std::pair<ShardView, ShardView>> pairs, bool logical,
                                   const WorkProvenance& provenance, ListSet& lists);
  // The same with the pairs already grouped by destination shard: one group per shard, in
  // ascending shard order, each group's pairs in their order.
  using MappedGroups = std::vector<std::pair<LowShardId, std::vector<std::pair<ShardView, ShardView>>>>;
  Lowered<void> lower_mapped_groups(MappedGroups groups, bool logical, const WorkProvenance& provenance,
                                    ListSet& lists);
  // Writes zeros into the padding of each destination, which copies alone leave unwritten.
  Lowered<void> zero_copied_padding(std::span<const LowShardId> destinations, const WorkProvenance& provenance,
                                    ListSet& lists);
  // A scratch block on the tile whose `ByteSpan` holds zeros once the kernel run it appends is done.
  Lowered<std::pair<LowShardId, storage::ByteSpan>> zero_block(std::uint16_t tile, const WorkProvenance& provenance,
                                                               ListSet& lists);
  // `later_operations` and `region_results` are what the enclosing region reads after the repeat.
  Lowered<void> lower_repeat(const mid::MidOperation& operation, std::span<const mid::MidOperation> later_operations,
                             std::span<const mid::MidValueId> region_results, ListSet& lists);
  // The value's shard with exactly the extents of `like`, preferably on like's tile.
  Lowered<LowShardId> corresponding_shard(mid::MidValueId value, LowShardId like) const;

  ListSet empty_lists() const;
};

// Whether `value` is `target`, or is made from it through operator outputs that alias inputs.
bool value_can_alias(mid::MidValueId value, mid::MidValueId target, std::span<const mid::MidOperation> operations);

}  // namespace vez_codegen::low
