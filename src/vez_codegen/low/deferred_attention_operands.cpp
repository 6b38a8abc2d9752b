// Attention operands that are deferred split-heads results: their slices are gathered from the
// row-major copies of the split's producer, rearranged into AMP panels, and broadcast.
#include <algorithm>
#include <limits>

#include "vez_base/checked.hpp"
#include "vez_codegen/low/attention_lowering.hpp"
#include "vez_codegen/low/span_copies.hpp"

namespace vez_codegen::low {

namespace {

using mid::MidValueId;
using Invalid = LowLoweringError::InvalidOperatorPlan;

// The deferred value a value reaches through deferred rearrangements.
Lowered<const DeferredValue*> resolve_deferred(const LoweringState& state, MidValueId value) {
  // Follows the chain one conversion at a time and stops at the first value with a deferred entry.
  // A chain without repeats has at most as many hops as there are conversions, so the bound, with
  // one extra lookup for the final value, turns a cycle into an error. The returned pointer refers
  // into the state's map.
  MidValueId current = value;
  for (std::size_t steps = 0; steps <= state.deferred_conversions.size(); ++steps) {
    if (auto found = state.deferred_values.find(current); found != state.deferred_values.end()) return &found->second;
    auto conversion = state.deferred_conversions.find(current);
    if (conversion == state.deferred_conversions.end()) break;
    current = conversion->second;
  }
  return std::unexpected(Invalid{});
}

Lowered<void> record_copies(LoweringState& state, ListSet& lists, const TileCopies& copies) {
  return state.append_local_copies(lists, copies);
}

}  // namespace

// Collects one head's rows and columns into `destination` by mapping the slice back to the
// producer's coordinates and intersecting it with the producer's shards. Pieces on the
// destination's tile become copies, and the others become exchanges. Destination views count from
// zero at the slice's start, so the buffer must do so too. On an error, entries already added to
// `exchanges` and `copies` remain.
Lowered<void> gather_deferred_panel(LoweringState& state, MidValueId value, std::uint32_t batch_head,
                                    std::uint32_t row_start, std::uint32_t rows, std::uint32_t column_start,
                                    std::uint32_t columns, LowShardId destination, ExchangeMap& exchanges,
                                    TileCopies& copies) {
  auto deferred = resolve_deferred(state, value);
  if (!deferred) return std::unexpected(deferred.error());
  auto own = state.shards_of(value);
  if (!own) return std::unexpected(own.error());
  const DeferredValue& producer = **deferred;
  if (producer.shards.empty()) return std::unexpected(Invalid{});
  const auto& deferred_shape = state.shard(own->front()).tensor.shape.dimensions;
  const auto& producer_shape = state.shard(producer.shards.front()).tensor.shape.dimensions;
  auto row_end = vez_base::checked_add(row_start, rows);
  auto column_end = vez_base::checked_add(column_start, columns);
  // The excluded maximum keeps `batch_head + 1` in the slice below from wrapping to zero.
  if (!row_end || !column_end || batch_head == std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Invalid{});
  }
  const std::pair<std::uint32_t, std::uint32_t> slice[] = {
      {batch_head, batch_head + 1}, {row_start, *row_end}, {column_start, *column_end}};
  // The mapping gives one range per producer axis, and `axes` tells which producer axis each slice
  // axis comes from.
  const auto mapping =
      mid::DeferredTransform{mid::DeferredTransform::SplitLastAxisIntoLeading{producer.parts}}.map_slice(
          producer_shape, deferred_shape, slice);
  if (!mapping) return std::unexpected(Invalid{});
  std::vector<ShardExtent> source;
  for (std::size_t k = 0; k < mapping->ranges.size(); ++k) {
    const auto [start, end] = mapping->ranges[k];
    source.push_back(ShardExtent{static_cast<std::uint16_t>(k), start, end, end});
  }
  // Counts the elements found, to be compared with the requested area after the loop.
  std::uint64_t covered = 0;
  const std::uint16_t tile = state.shard(destination).tile;
  for (LowShardId piece : producer.shards) {
    const LowShard& p = state.shard(piece);
    if (p.extents.size() != source.size()) continue;
    auto overlap = intersect_extents(p.extents, source);
    if (!overlap) continue;
    std::vector<ShardExtent> into;
    for (std::size_t k = 0; k < mapping->axes.size(); ++k) {
      const std::size_t a = mapping->axes[k];
      if (a >= overlap->size() || a >= source.size()) return std::unexpected(Invalid{});
      // Shifts the overlap to the slice's origin: if the slice needs producer columns 32..48 and
      // this shard supplies 40..48, they land in columns 8..16 of the destination.
      const std::uint32_t start = (*overlap)[a].start - source[a].start;
      const std::uint32_t end = (*overlap)[a].logical_end - source[a].start;
      into.push_back(ShardExtent{static_cast<std::uint16_t>(k), start, end, end});
    }
    // Axes 1 and 2 of the overlap are its rows and columns. This must stay ahead of the move of
    // `overlap` below, and saturating keeps an overflow from wrapping round to a matching total.
    covered = vez_base::saturating_add(
        covered, vez_base::saturating_mul(std::uint64_t{(*overlap)[1].logical_end - (*overlap)[1].start},
                                          std::uint64_t{(*overlap)[2].logical_end - (*overlap)[2].start}));
    ShardView from{piece, std::move(*overlap)};
    ShardView to{destination, std::move(into)};
    if (p.tile == tile) {
      if (auto done = append_logical_span_copies(state.shards, from, to, tile, copies); !done) return done;
    } else {
      // Keyed by the source view, so destinations that want the same piece share one entry.
      exchanges[std::move(from)].push_back(std::move(to));
    }
  }
  // A panel of 64 rows by 16 columns must total 1024. A gap leaves the sum short, and a piece held
  // by two producer shards is counted twice; either mismatch is an error.
  if (covered != std::uint64_t{rows} * columns) return std::unexpected(Invalid{});
  return {};
}

// For each group and each 16-column chunk, makes a row-major buffer, gathers the data into it and
// allocates a padded panel in the requested AMP order. The panel is not written here: its id is
// returned beside the gathered one, and it must be filled before
// `append_prepared_panel_broadcasts` output runs.
Lowered<std::vector<PreparedDistributedPanel>> prepare_distributed_attention_panels(
    LoweringState& state, MidValueId value, const std::map<std::uint32_t, std::vector<LowShardId>>& groups,
    std::uint32_t block_start, std::uint32_t block_rows, std::uint32_t columns, std::uint32_t padded_columns,
    mid::AmpOrder order, std::uint32_t slot_base, ExchangeMap& exchanges, ListSet& lists) {
  if (block_rows == 0 || padded_columns == 0) return std::unexpected(Invalid{});
  const std::uint32_t chunks = static_cast<std::uint32_t>(vez_base::div_ceil(padded_columns, 16u));
  std::vector<PreparedDistributedPanel> panels;
  for (const auto& [batch_head, buffers] : groups) {
    // Skipping an empty group also keeps the modulo below from dividing by zero.
    if (buffers.empty()) continue;
    // Chunks made only of padding are left out. With 40 columns padded to 64 there are 4 chunks,
    // but only the first three are prepared, with widths 16, 16 and 8.
    for (std::uint32_t i = 0; i < chunks && 16 * i < columns; ++i) {
      const std::uint32_t width = std::min(columns - 16 * i, 16u);
      // Spreads the chunks over the tiles of the group's buffers, starting at `slot_base`. With
      // base 3, chunk 2 and 4 buffers, position 5 wraps to 1.
      std::uint32_t position = vez_base::saturating_add(slot_base, i);
      if (position >= buffers.size()) position %= static_cast<std::uint32_t>(buffers.size());
      const std::uint16_t tile = state.shard(buffers[position]).tile;
      auto gathered = push_attention_buffer(state, tile, block_rows, block_rows, width, width, mid::ElementOrder::RowMajor);
      if (!gathered) return std::unexpected(gathered.error());
      TileCopies copies;
      if (auto done = gather_deferred_panel(state, value, batch_head, block_start, block_rows, 16 * i, width, *gathered,
                                            exchanges, copies);
          !done) {
        return std::unexpected(done.error());
      }
      // Local copies enter the work lists now, while `exchanges` is only filled, leaving the
      // caller to turn it into a phase.
      if (auto done = record_copies(state, lists, copies); !done) return std::unexpected(done.error());
      auto panel = push_attention_buffer(state, tile, block_rows, kAttentionKeyBlockRows, width, 16,
                                         mid::ElementOrder::Amp(order));
      if (!panel) return std::unexpected(panel.error());
      panels.push_back(PreparedDistributedPanel{buffers, i, *gathered, *panel, tile});
    }
  }
  return panels;
}

// Sends each finished panel to all buffers of its group, by local copy on the panel's own tile and
// by exchange elsewhere.
Lowered<void> append_prepared_panel_broadcasts(LoweringState& state, const std::vector<PreparedDistributedPanel>& panels,
                                               ExchangeMap& exchanges, ListSet& lists) {
  for (const PreparedDistributedPanel& panel : panels) {
    const ShardView source = state.full_view(panel.panel);
    for (LowShardId buffer : panel.buffers) {
      // The whole 16 columns are addressed, padding included, to match the full panel view: chunk
      // 2 fills columns 32..48.
      const ViewRange chunk{1, 16 * panel.chunk, 16 * panel.chunk + 16};
      auto destination = state.narrow_view(buffer, std::span(&chunk, 1));
      if (!destination) return std::unexpected(destination.error());
      if (state.shard(buffer).tile == panel.tile) {
        TileCopies copies;
        if (auto done = append_span_copies(state.shards, source, *destination, panel.tile, copies); !done) return done;
        if (auto done = record_copies(state, lists, copies); !done) return done;
      } else {
        // All remote buffers of a panel join one entry under the same source view, which makes it
        // a broadcast.
        exchanges[source].push_back(std::move(*destination));
      }
    }
  }
  return {};
}

}  // namespace vez_codegen::low
