/*
 * Derives per-tile element ranges and shard sizes from a tensor's shape and tiling. Each tiled
 * dimension is padded and cut into blocks, the blocks are spread over the partitions, and a tile's
 * number selects its part through the axis stride. Ranges are clipped to the logical shape, while
 * sizes keep the padding. When the layout cannot hold the shape, ranges and plans are absent and
 * the maximum size saturates, but the average falls back to the logical extents.
 */
#include "vez_codegen/estimate/shard_estimates.hpp"

#include <algorithm>

#include "vez_base/checked.hpp"

namespace vez_codegen::estimate {

using vez_base::div_ceil;
using vez_base::saturating_mul;

std::pair<std::uint64_t, std::uint64_t> balanced_part(std::uint64_t blocks, std::uint64_t partitions,
                                                      std::uint64_t part) {
  // The block size is 0 because part_blocks never reads it. The number of partitions must not be
  // 0.
  return TileAxisPlan::Split{blocks / partitions, blocks % partitions, 0}.part_blocks(part);
}

ElementRange TileAxisPlan::part_range(std::uint32_t part) const { return split().part_range(part); }

TileAxisPlan::Split TileAxisPlan::split() const {
  return {std::uint64_t{blocks} / partitions, std::uint64_t{blocks} % partitions, block_size};
}

std::pair<std::uint64_t, std::uint64_t> TileAxisPlan::Split::part_blocks(std::uint64_t part) const {
  // Each earlier part that took an extra block shifts the start by one. For 10 blocks over 4
  // parts, quotient and remainder are both 2, so part 2 starts at 4 + 2 = 6 and ends at 8.
  const std::uint64_t first = part * quotient + std::min(part, remainder);
  return {first, first + quotient + (part < remainder ? 1 : 0)};
}

ElementRange TileAxisPlan::Split::part_range(std::uint64_t part) const {
  const auto [first, last] = part_blocks(part);
  return {static_cast<std::uint32_t>(first * block_size), static_cast<std::uint32_t>(last * block_size)};
}

std::uint32_t TileAxisPlan::largest_part_extent() const {
  // The first part is the largest, so rounding up gives its block count: 3 blocks of 4 elements
  // over 4 parts give an extent of 4.
  const std::uint64_t extent = std::uint64_t{div_ceil(blocks, partitions)} * block_size;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(extent, UINT32_MAX));
}

void debug_fmt(std::string& out, const TileAxisPlan& plan) {
  vez_base::debug_record(out, "TileAxisPlan", "blocks", plan.blocks, "block_size", plan.block_size, "partitions",
                         plan.partitions, "stride", plan.stride);
}

std::optional<TileExtents> layout_extents(const TensorShape& shape, const Layout& layout) {
  auto padded = layout.padded_shape(shape);
  if (!padded) return std::nullopt;
  auto strides = layout.tiling.axis_strides();
  if (!strides) return std::nullopt;
  const std::size_t rank = shape.rank();
  // The axis tiling naming each dimension; padded_shape has resolved every one exactly once.
  std::vector<std::optional<TileAxisPlan>> plans(rank);
  for (std::size_t i = 0; i < layout.tiling.axes.size(); ++i) {
    const mid::AxisTiling& axis = layout.tiling.axes[i];
    // Dereferenced without a check, which is valid only because padded_shape succeeded above.
    const std::size_t d = *axis.axis.resolve(rank);
    plans[d] = TileAxisPlan{(*padded)[d] / axis.block_size, axis.block_size, axis.partitions, (*strides)[i]};
  }
  TileExtents extents(layout.tiling.tile_count, std::vector<ElementRange>(rank));
  for (std::uint32_t t = 0; t < layout.tiling.tile_count; ++t) {
    for (std::size_t d = 0; d < rank; ++d) {
      const std::uint32_t logical = shape.dimensions[d];
      // A dimension that no axis tiles lies whole on every tile.
      if (!plans[d]) {
        extents[t][d] = {0, logical};
        continue;
      }
      auto [start, end] = plans[d]->part_range(plans[d]->part_of(t));
      // The outer maximum keeps the range from inverting when a part starts beyond the logical
      // end: part [12, 12) of a logical extent of 9 becomes [12, 12), not [12, 9).
      extents[t][d] = {start, std::max(start, std::min(end, logical))};
    }
  }
  return extents;
}

std::optional<TileAxisPlan> tile_axis_plan(const TensorType& type, std::size_t dimension) {
  if (dimension >= type.shape.rank()) return std::nullopt;
  const Layout& layout = type.format.layout;
  auto padded = layout.padded_shape(type.shape);
  if (!padded) return std::nullopt;
  auto strides = layout.tiling.axis_strides();
  if (!strides) return std::nullopt;
  for (std::size_t i = 0; i < layout.tiling.axes.size(); ++i) {
    const mid::AxisTiling& axis = layout.tiling.axes[i];
    // An axis that does not resolve yields an empty optional, which never equals a dimension.
    if (axis.axis.resolve(type.shape.rank()) == dimension) {
      return TileAxisPlan{(*padded)[dimension] / axis.block_size, axis.block_size, axis.partitions, (*strides)[i]};
    }
  }
  // An untiled dimension is one block in one partition, so part_of gives 0 for every tile.
  return TileAxisPlan{1, (*padded)[dimension], 1, 1};
}

// Replicas multiply the total because each copy occupies tiles of its own. The quotient is rounded
// up, and the divisor is at least 1 so that a tile count of 0 cannot divide by zero.
std::uint64_t average_shard_bytes(const TensorType& type) {
  const Layout& layout = type.format.layout;
  auto padded = layout.padded_shape(type.shape);
  const std::vector<std::uint32_t>& extents = padded ? *padded : type.shape.dimensions;
  std::uint64_t total = 1;
  for (std::uint32_t e : extents) total = saturating_mul<std::uint64_t>(total, e);
  total = saturating_mul<std::uint64_t>(total, layout.tiling.replicas);
  total = saturating_mul<std::uint64_t>(total, type.format.precision.element_bytes());
  return div_ceil<std::uint64_t>(total, std::max<std::uint64_t>(1, layout.tiling.tile_count));
}

std::uint64_t maximum_shard_bytes(const TensorType& type) {
  const Layout& layout = type.format.layout;
  auto padded = layout.padded_shape(type.shape);
  if (!padded) return not_computable_bytes;
  std::vector<std::uint64_t> extents(padded->begin(), padded->end());
  for (const mid::AxisTiling& axis : layout.tiling.axes) {
    const std::size_t d = *axis.axis.resolve(extents.size());
    // Replaces the padded extent by that of the largest part; untiled dimensions keep their full
    // extent. Replicas play no role, as a tile holds one copy.
    extents[d] = std::uint64_t{axis.block_size} * div_ceil<std::uint64_t>((*padded)[d] / axis.block_size, axis.partitions);
  }
  std::uint64_t total = 1;
  for (std::uint64_t e : extents) total = saturating_mul(total, e);
  return saturating_mul<std::uint64_t>(total, type.format.precision.element_bytes());
}

std::optional<std::vector<ElementRange>> intersect_ranges(std::span<const ElementRange> a,
                                                          std::span<const ElementRange> b) {
  std::vector<ElementRange> out;
  const std::size_t n = std::min(a.size(), b.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ElementRange r{std::max(a[i].first, b[i].first), std::min(a[i].second, b[i].second)};
    // One dimension without overlap empties the whole intersection. Two empty lists never get here
    // and give an empty list, not an absent result.
    if (r.first >= r.second) return std::nullopt;
    out.push_back(r);
  }
  return out;
}

}  // namespace vez_codegen::estimate
