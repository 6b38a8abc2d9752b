// Cutting every mid-level value into shards and choosing each shard's tile.
#include <algorithm>
#include <limits>
#include <set>

#include "vez_base/checked.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/low/lowering_state.hpp"
#include "vez_codegen/storage/view_spans.hpp"

namespace vez_codegen::low {

namespace {

using mid::MidValueId;

// Values that stem from an input whose layout the planner chose, with every value converted from
// them: they share a start tile per root, chosen to balance the memory of all such values.
std::map<MidValueId, MidValueId> automatic_groups(const mid::MidGraph& mid) {
  // Graph values, not mid values, are collected here, so another mid value of the same graph value
  // counts as automatic too. Inputs naming a value past the end are passed over.
  std::set<graph::ValueId> automatic_sources;
  for (const mid::MidInput& input : mid.inputs) {
    if (input.automatic && input.value.value < mid.values.size()) {
      automatic_sources.insert(mid.values[input.value.value].graph_value);
    }
  }
  std::set<MidValueId> members;
  std::set<MidValueId> roots;
  // Roots must be complete before the next loop: a value may be a relative only through a root
  // that a later member adds.
  for (const mid::MidValue& value : mid.values) {
    if (automatic_sources.contains(value.graph_value)) {
      members.insert(value.id);
      roots.insert(value.origin);
    }
  }
  std::map<MidValueId, MidValueId> group_of;  // value → group key (its root)
  for (const mid::MidValue& value : mid.values) {
    if (members.contains(value.id) || roots.contains(value.origin)) group_of.emplace(value.id, value.origin);
  }
  return group_of;
}

// The extents of shard `index` of a value.
Lowered<std::vector<ShardExtent>> shard_extents(const mid::TensorTiling& tiling, std::span<const std::uint32_t> strides,
                                                std::span<const std::optional<std::size_t>> dimension_of_axis,
                                                std::span<const std::uint32_t> logical,
                                                std::span<const std::uint32_t> padded, std::uint32_t index) {
  // The spans run in parallel: `strides` and `dimension_of_axis` have one entry per tiling axis,
  // `logical` and `padded` one per dimension. A dimension that no tiling axis cuts keeps its whole
  // padded length in every shard.
  std::vector<ShardExtent> extents;
  extents.reserve(padded.size());
  for (std::size_t d = 0; d < padded.size(); ++d) {
    // The axis number is stored in 16 bits, so a larger one would be cut short without this check.
    if (d > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(LowLoweringError::IdOverflow{});
    std::uint64_t start = 0;
    std::uint64_t physical_end = padded[d];
    for (std::size_t a = 0; a < tiling.axes.size(); ++a) {
      if (dimension_of_axis[a] != d) continue;
      const mid::AxisTiling& axis = tiling.axes[a];
      const std::uint64_t p = axis.partitions;
      const std::uint64_t b = axis.block_size;
      // Both are divisors below.
      if (p == 0 || b == 0) return std::unexpected(LowLoweringError::Layout{mid::LayoutError::EmptyAxisTiling{}});
      // The shard index is read as a mixed-radix number whose digit for this axis is the part.
      // With stride 2 and 4 partitions, shards 4 and 5 both get part 2, which is how replicas
      // arise.
      const std::uint64_t part = (index / strides[a]) % p;
      const std::uint64_t blocks = padded[d] / b;
      const std::uint64_t base = blocks / p;
      const std::uint64_t extra = blocks % p;
      // The first `extra` parts take one block more, so a part starts after its own share of
      // `base` blocks plus one for each larger part before it. Ten blocks over 3 parts give base 3
      // and extra 1, hence first blocks 0, 4 and 7.
      const std::uint64_t first = part * base + std::min(part, extra);
      const std::uint64_t taken = base + (part < extra ? 1 : 0);
      start = first * b;
      physical_end = (first + taken) * b;
      break;
    }
    // The data ends at the logical length or the shard's end, whichever is nearer, but never
    // before `start`. For a length of 130, a shard at [192, 192) would otherwise get a logical end
    // of 130, ahead of its start.
    const std::uint64_t logical_end = std::max<std::uint64_t>(start, std::min<std::uint64_t>(logical[d], physical_end));
    extents.push_back(ShardExtent{static_cast<std::uint16_t>(d), static_cast<std::uint32_t>(start),
                                  static_cast<std::uint32_t>(logical_end), static_cast<std::uint32_t>(physical_end)});
  }
  return extents;
}

// Below this many (start, shard) steps the starts are tried on the calling thread.
constexpr std::size_t parallel_start_steps = 1 << 20;

// The start tile whose placement of `sizes` gives the lowest peak load; ties go to the lowest.
// Each of `workers` threads tries a stretch of starts; the stretches' winners are compared in order.
std::uint16_t best_start(std::span<const std::uint64_t> loads, std::span<const std::uint64_t> sizes,
                         std::size_t workers) {
  const std::size_t tiles = loads.size();
  // Each start costs a copy of all loads plus one addition per shard. At 1472 tiles the copies
  // alone come to 2166784 steps, above the threshold of 1048576, so the work is shared out.
  if (tiles * (tiles + sizes.size()) < parallel_start_steps) workers = 1;
  // No more workers than starts, and at least one even for an empty list of loads, so the
  // divisions by `workers` stay valid.
  workers = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(tiles, 1));
  // One slot per worker, so the threads write their results without a lock.
  std::vector<std::pair<std::uint64_t, std::size_t>> winners(workers, {std::numeric_limits<std::uint64_t>::max(), 0});
  vez_base::parallel_indices(workers, workers, [&](std::size_t, std::size_t w) {
    std::vector<std::uint64_t> trial(tiles);
    auto& [best_score, best] = winners[w];
    // Neighbouring stretches share their bound, so no start is missed or tried twice: 10 tiles
    // over 4 workers split at 2, 5 and 7.
    for (std::size_t t = tiles * w / workers; t < tiles * (w + 1) / workers; ++t) {
      std::copy(loads.begin(), loads.end(), trial.begin());
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::uint64_t& load = trial[(t + i) % tiles];
        // Saturating keeps an overflowing load at the top of the range, where it scores worst; a
        // wrapped sum would look like an almost empty tile.
        load = vez_base::saturating_add(load, sizes[i]);
      }
      const std::uint64_t score = *std::max_element(trial.begin(), trial.end());
      // The strict comparison keeps the lowest of equally good starts within the stretch.
      if (score < best_score) {
        best_score = score;
        best = t;
      }
    }
  });
  std::pair<std::uint64_t, std::size_t> best{std::numeric_limits<std::uint64_t>::max(), 0};
  for (const auto& winner : winners) {
    // Stretches are compared in rising order of start, again strictly, so the result is the same
    // however many workers there were.
    if (winner.first < best.first) best = winner;
  }
  return static_cast<std::uint16_t>(best.second);
}

}  // namespace

// Lays out the values in graph order and stops at the first error. The order matters for grouped
// values: the first one met of each group fixes the group's start tile, judged by the loads of the
// grouped values before it.
Lowered<LoweringState> LoweringState::make(const mid::MidGraph& mid, std::uint16_t tile_count, std::size_t workers) {
  LoweringState state;
  state.tile_count = tile_count;
  state.workers = workers;
  // Indexed by value id below, so each id must be less than the number of values.
  state.value_shards.resize(mid.values.size());
  const std::map<MidValueId, MidValueId> group_of = automatic_groups(mid);
  // Only grouped values are counted here; the others never influence a start tile.
  std::vector<std::uint64_t> loads(tile_count, 0);
  std::map<MidValueId, std::uint16_t> group_starts;

  for (const mid::MidValue& value : mid.values) {
    const mid::TensorType& type = value.tensor_type;
    const mid::TensorTiling& tiling = type.format.layout.tiling;
    const std::uint16_t shard_count = tiling.tile_count;
    // With no more shards than tiles, the consecutive placement below puts each shard of a value
    // on a tile of its own, even when it wraps.
    if (shard_count == 0 || shard_count > tile_count) {
      return std::unexpected(LowLoweringError::TileCountMismatch{value.id, shard_count, tile_count});
    }
    auto padded = type.format.layout.padded_shape(type.shape);
    if (!padded) return std::unexpected(LowLoweringError::Layout{padded.error()});
    auto strides = tiling.axis_strides();
    if (!strides) return std::unexpected(LowLoweringError::Layout{strides.error()});
    const std::size_t rank = type.shape.rank();
    std::vector<std::optional<std::size_t>> dimension_of_axis;
    for (const mid::AxisTiling& axis : tiling.axes) {
      auto d = axis.axis.resolve(rank);
      if (!d) return std::unexpected(LowLoweringError::Layout{mid::LayoutError::AxisOutOfRange{axis.axis, rank}});
      // Pushed once per tiling axis, in order, because `shard_extents` looks it up by the axis's
      // position.
      dimension_of_axis.push_back(d);
    }

    std::vector<std::vector<ShardExtent>> extents;
    extents.reserve(shard_count);
    for (std::uint32_t i = 0; i < shard_count; ++i) {
      auto shard = shard_extents(tiling, *strides, dimension_of_axis, type.shape.dimensions, *padded, i);
      if (!shard) return std::unexpected(shard.error());
      extents.push_back(std::move(*shard));
    }

    std::vector<std::uint16_t> tiles(shard_count);
    auto group = group_of.find(value.id);
    if (group == group_of.end()) {
      for (std::uint16_t i = 0; i < shard_count; ++i) tiles[i] = i;
    } else {
      std::vector<std::uint64_t> sizes;
      sizes.reserve(shard_count);
      for (const auto& shard : extents) {
        auto elements = storage::stored_element_count(shard);
        auto bytes = elements ? vez_base::checked_mul<std::uint64_t>(*elements, type.format.precision.element_bytes())
                              : std::nullopt;
        // A single shard of a grouped value must fit a 32-bit byte count.
        if (!bytes || *bytes > std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected(LowLoweringError::Storage{storage::StorageError::Overflow{}});
        }
        sizes.push_back(*bytes);
      }
      auto [start, inserted] = group_starts.try_emplace(group->second, 0);
      // The start is searched for once per root. Later values of the group reuse it even if their
      // own sizes would favour another.
      if (inserted) start->second = best_start(loads, sizes, workers);
      for (std::uint16_t i = 0; i < shard_count; ++i) {
        // Wraps past the last tile: on 8 tiles, start 7 puts shards 0 and 1 on tiles 7 and 0.
        tiles[i] = static_cast<std::uint16_t>((start->second + i) % tile_count);
        // The search saturates, but the running totals must be exact, so an overflow here is an
        // error.
        auto load = vez_base::checked_add(loads[tiles[i]], sizes[i]);
        if (!load) return std::unexpected(LowLoweringError::IdOverflow{});
        loads[tiles[i]] = *load;
      }
    }

    std::vector<LowShardId>& ids = state.value_shards[value.id.value];
    ids.reserve(shard_count);
    for (std::uint16_t i = 0; i < shard_count; ++i) {
      auto id = state.push_shard(LowShard{type, std::move(extents[i]), ShardOrigin::Value(value.id), {}, tiles[i]});
      if (!id) return std::unexpected(id.error());
      // Position i holds the id of shard i, so lookups by shard index depend on this order.
      ids.push_back(*id);
    }
  }
  return state;
}

}  // namespace vez_codegen::low
