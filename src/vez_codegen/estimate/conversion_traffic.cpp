#include "vez_codegen/estimate/conversion_traffic.hpp"

#include <algorithm>
#include <vector>

#include "vez_base/checked.hpp"
#include "vez_codegen/estimate/shard_estimates.hpp"

namespace vez_codegen::estimate {

namespace {

using vez_base::saturating_add;
using vez_base::saturating_mul;
using vez_base::saturating_sub;

constexpr std::uint32_t no_group = UINT32_MAX;

// The tiles of one layout grouped by equal element ranges. Every dimension's ranges are numbered
// in part order; since the parts of a balanced split are disjoint and ascending, so are the
// nonempty ranges, and ranges only repeat as the empty tail of parts lying wholly in padding.
// A group is named by its mixed-radix number of range ids; every combination of parts is held
// by some tile (padded_shape checks the tile mapping), so the numbers are dense.
struct TileGroups {
  std::vector<std::vector<ElementRange>> ranges;  // per dimension, by range id
  std::vector<std::uint32_t> radix;               // per dimension: the key weight of its range id
  std::vector<std::uint32_t> group_of_key;        // key -> group
  std::vector<std::uint32_t> group_key;           // group -> key
  std::vector<std::uint32_t> group_tiles_begin;   // group -> first index into `tiles`, plus an end entry
  std::vector<std::uint16_t> tiles;               // tiles grouped, ascending within a group
  std::vector<std::uint32_t> group_of_tile;

  std::uint32_t group_count() const { return static_cast<std::uint32_t>(group_key.size()); }
  std::span<const std::uint16_t> group_tiles(std::uint32_t g) const {
    return std::span(tiles).subspan(group_tiles_begin[g], group_tiles_begin[g + 1] - group_tiles_begin[g]);
  }
  std::uint32_t range_id(std::uint32_t key, std::size_t d) const {
    const std::uint32_t count = static_cast<std::uint32_t>(ranges[d].size());
    return (key / radix[d]) % count;
  }
};

std::optional<TileGroups> group_tiles(const mid::TensorShape& shape, const mid::Layout& layout) {
  auto padded = layout.padded_shape(shape);
  if (!padded) return std::nullopt;
  auto strides = layout.tiling.axis_strides();
  if (!strides) return std::nullopt;
  const std::size_t rank = shape.rank();
  const std::uint32_t tile_count = layout.tiling.tile_count;

  TileGroups groups;
  groups.ranges.assign(rank, {});
  groups.radix.assign(rank, 1);
  // Per dimension and tile, the range id; filled for the dimensions an axis tiling names.
  std::vector<std::vector<std::uint32_t>> tile_range(rank);
  std::vector<bool> named(rank, false);
  for (std::size_t i = 0; i < layout.tiling.axes.size(); ++i) {
    const mid::AxisTiling& axis = layout.tiling.axes[i];
    const std::size_t d = *axis.axis.resolve(rank);
    named[d] = true;
    const TileAxisPlan plan{(*padded)[d] / axis.block_size, axis.block_size, axis.partitions, (*strides)[i]};
    std::vector<std::uint32_t> id_of_part(plan.partitions);
    for (std::uint32_t j = 0; j < plan.partitions; ++j) {
      auto [start, end] = plan.part_range(j);
      const ElementRange clipped{start, std::max(start, std::min(end, shape.dimensions[d]))};
      if (groups.ranges[d].empty() || groups.ranges[d].back() != clipped) groups.ranges[d].push_back(clipped);
      id_of_part[j] = static_cast<std::uint32_t>(groups.ranges[d].size() - 1);
    }
    tile_range[d].resize(tile_count);
    for (std::uint32_t t = 0; t < tile_count; ++t) tile_range[d][t] = id_of_part[plan.part_of(t)];
  }
  std::uint64_t keys = 1;
  for (std::size_t d = 0; d < rank; ++d) {
    if (!named[d]) groups.ranges[d] = {{0, shape.dimensions[d]}};
    groups.radix[d] = static_cast<std::uint32_t>(keys);
    keys *= groups.ranges[d].size();  // at most the product of the partitions, itself at most the tile count
  }

  std::vector<std::uint32_t> tile_key(tile_count, 0);
  for (std::size_t d = 0; d < rank; ++d) {
    if (!named[d]) continue;
    for (std::uint32_t t = 0; t < tile_count; ++t) tile_key[t] += tile_range[d][t] * groups.radix[d];
  }
  groups.group_of_key.assign(keys, no_group);
  std::vector<std::uint32_t> members;
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    std::uint32_t& g = groups.group_of_key[tile_key[t]];
    if (g == no_group) {
      g = groups.group_count();
      groups.group_key.push_back(tile_key[t]);
      members.push_back(0);
    }
    ++members[g];
  }
  groups.group_tiles_begin.assign(groups.group_count() + 1, 0);
  for (std::uint32_t g = 0; g < groups.group_count(); ++g) {
    groups.group_tiles_begin[g + 1] = groups.group_tiles_begin[g] + members[g];
  }
  groups.tiles.resize(tile_count);
  groups.group_of_tile.resize(tile_count);
  std::vector<std::uint32_t> fill(groups.group_tiles_begin.begin(), groups.group_tiles_begin.end() - 1);
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    const std::uint32_t g = groups.group_of_key[tile_key[t]];
    groups.group_of_tile[t] = g;
    groups.tiles[fill[g]++] = static_cast<std::uint16_t>(t);
  }
  return groups;
}

// The source range ids on one dimension that meet [first, second): a run of consecutive ids.
std::pair<std::uint32_t, std::uint32_t> meeting_ranges(std::span<const ElementRange> source, ElementRange range) {
  // Ends ascend with the id; the first range ending after `first` starts the run.
  auto begin = std::partition_point(source.begin(), source.end(),
                                    [&](const ElementRange& r) { return r.second <= range.first; });
  auto end = begin;
  while (end != source.end() && end->first < range.second) ++end;
  return {static_cast<std::uint32_t>(begin - source.begin()), static_cast<std::uint32_t>(end - source.begin())};
}

bool same_element_order(const mid::Layout& a, const mid::Layout& b) { return a.order == b.order; }

}  // namespace

std::uint64_t storage_runs(const mid::ElementOrder& order, mid::Precision precision,
                           std::span<const std::uint64_t> piece, std::span<const std::uint64_t> shard) {
  // Over the storage dimensions from the outermost, the runs are the product of the piece's
  // extents before its last dimension narrower than the shard's.
  std::uint64_t runs = 1;
  std::uint64_t before = 1;
  auto dimension = [&](std::uint64_t p, std::uint64_t s) {
    if (p < s) runs = before;
    before = saturating_mul(before, p);
  };
  const std::size_t n = piece.size();
  if (!order.amp() || n < 2) {
    for (std::size_t d = 0; d < n; ++d) dimension(piece[d], shard[d]);
    return runs;
  }
  // An AMP order splits the matrix axes into its groups (`amp_matrix.hpp` has the index formulas),
  // its transposed form swapping them first; the folded orders put the leading axes in the rows.
  using Kind = mid::AmpOrder::Kind;
  const mid::AmpOrder amp = *order.amp();
  const Kind kind = amp.kind();
  const bool transposed = kind == Kind::TransposedLeft || kind == Kind::TransposedRight ||
                          kind == Kind::TransposedRightBlocked || kind == Kind::TransposedOutput;
  std::uint64_t rp = piece[n - 2], cp = piece[n - 1], rs = shard[n - 2], cs = shard[n - 1];
  if (transposed) {
    std::swap(rp, cp);
    std::swap(rs, cs);
  }
  const std::uint64_t g = 32 / precision.element_bytes();
  auto groups = [&](std::uint64_t p, std::uint64_t s, std::uint64_t width) {
    dimension(vez_base::div_ceil<std::uint64_t>(p, width), vez_base::div_ceil<std::uint64_t>(s, width));
  };
  auto within = [&](std::uint64_t p, std::uint64_t s, std::uint64_t width) {
    dimension(std::min(p, width), std::min(s, width));
  };
  auto leading = [&] {
    for (std::size_t d = 0; d + 2 < n; ++d) dimension(piece[d], shard[d]);
  };
  switch (kind) {
    case Kind::Left:
    case Kind::Output:
    case Kind::TransposedLeft:
    case Kind::TransposedOutput: {
      const std::uint64_t w = kind == Kind::Left || kind == Kind::TransposedLeft ? g : 16;
      if (kind == Kind::Left || kind == Kind::Output) {
        groups(cp, cs, w);
        leading();
      } else {
        leading();
        groups(cp, cs, w);
      }
      dimension(rp, rs);
      within(cp, cs, w);
      break;
    }
    case Kind::Right:
    case Kind::TransposedRight:
      leading();
      groups(cp, cs, 16);
      groups(rp, rs, g);
      within(cp, cs, 16);
      within(rp, rs, g);
      break;
    case Kind::RightBlocked:
    case Kind::TransposedRightBlocked: {
      const std::uint64_t b = std::max<std::uint64_t>(amp.block(), 1);
      leading();
      groups(rp, rs, b);
      groups(cp, cs, 16);
      groups(std::min(rp, b), std::min(rs, b), g);
      within(cp, cs, 16);
      within(rp, rs, g);
      break;
    }
  }
  return runs;
}

void debug_fmt(std::string& out, const ConversionTraffic& t) {
  vez_base::debug_record(out, "ConversionTraffic", "remote_bytes", t.remote_bytes, "maximum_source_bytes",
                         t.maximum_source_bytes, "remote_transfers", t.remote_transfers, "maximum_source_transfers",
                         t.maximum_source_transfers, "maximum_destination_copies", t.maximum_destination_copies,
                         "maximum_destination_bytes", t.maximum_destination_bytes,
                         "maximum_destination_remote_bytes", t.maximum_destination_remote_bytes,
                         "maximum_local_bytes", t.maximum_local_bytes, "maximum_destination_pieces",
                         t.maximum_destination_pieces, "has_local_piece", t.has_local_piece,
                         "maximum_destination_runs", t.maximum_destination_runs, "maximum_source_runs",
                         t.maximum_source_runs);
}

std::optional<ConversionTraffic> conversion_traffic(const mid::TensorShape& shape, mid::Precision precision,
                                                    const mid::Layout& from, const mid::Layout& to) {
  const std::optional<TileGroups> source = group_tiles(shape, from);
  if (!source) return std::nullopt;
  const std::optional<TileGroups> destination = group_tiles(shape, to);
  if (!destination) return std::nullopt;
  const std::size_t rank = shape.rank();
  const std::uint64_t element_bytes = precision.element_bytes();

  ConversionTraffic traffic;
  // Distinct destination groups meet a source group in distinct pieces (two distinct groups are
  // disjoint on some dimension), so every remote piece is a distinct transfer.
  struct Sent {
    std::uint64_t bytes = 0;
    std::uint64_t transfers = 0;
    std::uint64_t runs = 0;
  };
  std::vector<Sent> sent_by_group(source->group_count());
  Sent* const sent = sent_by_group.data();
  const std::uint32_t* const group_of_key = source->group_of_key.data();
  std::uint64_t remote_bytes = 0;
  std::uint64_t remote_transfers = 0;

  // Per dimension, the destination range, the run of source range ids it meets, and (for all
  // but the innermost loop's dimension) the overlap length and key weight of each.
  struct Overlap {
    std::uint64_t length;
    std::uint32_t key;
    std::uint64_t source_length;  // of the source range
  };
  std::vector<ElementRange> wanted(rank);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs(rank);
  std::vector<std::vector<Overlap>> overlaps(rank);
  std::vector<std::size_t> position(rank);
  std::vector<std::uint32_t> holders;  // source groups of the destination group's tiles
  // The piece's extents and those of its destination and source shards, for its runs.
  std::vector<std::uint64_t> piece_extents(rank), destination_extents(rank), source_extents(rank);
  for (std::uint32_t dg = 0; dg < destination->group_count(); ++dg) {
    const std::uint32_t dkey = destination->group_key[dg];
    bool any = true;
    std::size_t inner = 0;  // the dimension with the longest run
    for (std::size_t d = 0; d < rank && any; ++d) {
      wanted[d] = destination->ranges[d][destination->range_id(dkey, d)];
      runs[d] = wanted[d].first < wanted[d].second ? meeting_ranges(source->ranges[d], wanted[d]) : std::pair{0u, 0u};
      any = runs[d].first < runs[d].second;
      if (runs[d].second - runs[d].first > runs[inner].second - runs[inner].first) inner = d;
    }
    if (!any) continue;
    for (std::size_t d = 0; d < rank && any; ++d) {
      if (d == inner) continue;
      overlaps[d].clear();
      for (std::uint32_t id = runs[d].first; id < runs[d].second; ++id) {
        const ElementRange r = source->ranges[d][id];
        const std::uint32_t first = std::max(r.first, wanted[d].first);
        const std::uint32_t last = std::min(r.second, wanted[d].second);
        if (first < last) overlaps[d].push_back({last - first, id * source->radix[d], r.second - r.first});
      }
      any = !overlaps[d].empty();
    }
    if (!any) continue;

    holders.clear();
    for (std::uint16_t t : destination->group_tiles(dg)) {
      if (t < source->group_of_tile.size()) holders.push_back(source->group_of_tile[t]);
    }
    std::sort(holders.begin(), holders.end());
    holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
    // The one source group holding every tile of the group (a tile beyond the source's tile
    // count holds nothing): pieces from it need no transfer.
    const bool beyond_source = destination->group_tiles(dg).back() >= source->group_of_tile.size();
    const bool one_holder = holders.size() == 1;
    const std::uint32_t sole_holder = one_holder && !beyond_source ? holders[0] : no_group;

    std::uint64_t total = 0;
    std::uint64_t largest_local = 0;
    std::uint64_t pieces = 0;
    std::uint64_t received_runs = 0;
    bool has_local = false;
    for (std::size_t d = 0; d < rank; ++d) destination_extents[d] = wanted[d].second - wanted[d].first;
    // A scalar has no dimension: one piece of one element.
    const ElementRange inner_wanted = rank == 0 ? ElementRange{0, 1} : wanted[inner];
    const std::span<const ElementRange> inner_ranges =
        rank == 0 ? std::span<const ElementRange>(&inner_wanted, 1) : std::span(source->ranges[inner]);
    const std::uint32_t inner_begin = rank == 0 ? 0 : runs[inner].first;
    const std::uint32_t inner_end = rank == 0 ? 1 : runs[inner].second;
    const std::uint32_t inner_radix = rank == 0 ? 0 : source->radix[inner];
    std::fill(position.begin(), position.end(), 0);
    while (true) {
      std::uint64_t outer_bytes = element_bytes;
      std::uint32_t outer_key = 0;
      for (std::size_t d = 0; d < rank; ++d) {
        if (d == inner) continue;
        outer_bytes = saturating_mul<std::uint64_t>(outer_bytes, overlaps[d][position[d]].length);
        outer_key += overlaps[d][position[d]].key;
        piece_extents[d] = overlaps[d][position[d]].length;
        source_extents[d] = overlaps[d][position[d]].source_length;
      }
      for (std::uint32_t id = inner_begin; id < inner_end; ++id) {
        const std::uint32_t first = std::max(inner_ranges[id].first, inner_wanted.first);
        const std::uint32_t last = std::min(inner_ranges[id].second, inner_wanted.second);
        if (first >= last) continue;
        const std::uint64_t bytes = saturating_mul<std::uint64_t>(outer_bytes, last - first);
        const std::uint32_t sg = group_of_key[outer_key + id * inner_radix];
        ++pieces;
        total = saturating_add(total, bytes);
        const bool local = one_holder ? holders[0] == sg : std::binary_search(holders.begin(), holders.end(), sg);
        if (local) {
          largest_local = std::max(largest_local, bytes);
          has_local = true;
        }
        if (sg != sole_holder) {
          ++remote_transfers;
          remote_bytes = saturating_add(remote_bytes, bytes);
          sent[sg].bytes = saturating_add(sent[sg].bytes, bytes);
          ++sent[sg].transfers;
          std::uint64_t runs = 1;
          if (rank > 0) {
            piece_extents[inner] = last - first;
            source_extents[inner] = inner_ranges[id].second - inner_ranges[id].first;
            runs = std::max(storage_runs(to.order, precision, piece_extents, destination_extents),
                            storage_runs(from.order, precision, piece_extents, source_extents));
          }
          received_runs = saturating_add(received_runs, runs);
          sent[sg].runs = saturating_add(sent[sg].runs, runs);
        }
      }
      std::size_t d = 0;
      while (d < rank && (d == inner || ++position[d] == overlaps[d].size())) {
        position[d] = 0;
        ++d;
      }
      if (d >= rank) break;
    }
    traffic.maximum_destination_bytes = std::max(traffic.maximum_destination_bytes, total);
    traffic.maximum_destination_remote_bytes =
        std::max(traffic.maximum_destination_remote_bytes, saturating_sub(total, largest_local));
    traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, largest_local);
    traffic.maximum_destination_pieces = std::max(traffic.maximum_destination_pieces, pieces);
    traffic.maximum_destination_runs = std::max(traffic.maximum_destination_runs, received_runs);
    if (has_local) traffic.has_local_piece = 1;
  }
  traffic.remote_bytes = remote_bytes;
  traffic.remote_transfers = remote_transfers;
  for (const Sent& s : sent_by_group) {
    traffic.maximum_source_bytes = std::max(traffic.maximum_source_bytes, s.bytes);
    traffic.maximum_source_transfers = std::max(traffic.maximum_source_transfers, s.transfers);
    traffic.maximum_source_runs = std::max(traffic.maximum_source_runs, s.runs);
  }
  traffic.maximum_destination_copies =
      same_element_order(from, to)
          ? traffic.maximum_destination_pieces
          : vez_base::div_ceil<std::uint64_t>(
                saturating_sub(traffic.maximum_destination_bytes, traffic.maximum_local_bytes), 4);
  return traffic;
}

}  // namespace vez_codegen::estimate
