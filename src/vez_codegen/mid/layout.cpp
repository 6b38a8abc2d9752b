/*
 * Builds the tile layouts of GEMM and attention operands and decides whether a layout can hold a
 * given shape. The builders only fill in partitions, blocks and strides and check nothing; errors
 * surface when padded_shape is called. That function validates the axes, pads the extents, then
 * obtains the strides and has the tile mapping tested, first by a quick rule and, if that refuses,
 * by counting tiles. The two mapping tests rely on the strides and on checks made before them, so
 * the order of these steps matters.
 */
#include "vez_codegen/mid/layout.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vez_base/checked.hpp"

namespace vez_codegen::mid {

namespace {

using vez_base::checked_mul;

AxisTiling axis_tiling(TensorAxis axis, std::uint16_t partitions, std::uint32_t block_size, Padding padding,
                       std::optional<std::uint16_t> tile_stride = std::nullopt) {
  return AxisTiling{axis, partitions, block_size, padding, tile_stride};
}

// Tile counts of the attention grids saturate so that `padded_shape` refuses them.
std::uint16_t grid_tiles(std::uint16_t streams, std::uint16_t groups) {
  // The product of two 16-bit counts fits in 32 bits. For 300 x 300 = 90,000 the result is 65,535,
  // which cannot equal the product of the partitions, whereas a plain cast could wrap to a small,
  // plausible count.
  const std::uint32_t tiles = std::uint32_t{streams} * groups;
  return tiles > std::numeric_limits<std::uint16_t>::max() ? std::numeric_limits<std::uint16_t>::max()
                                                           : static_cast<std::uint16_t>(tiles);
}

// The query groups are listed first but step only every S tiles, so both strides are explicit; by
// default the groups would get stride 1. With 4 streams and 3 groups, tile 6 holds stream 2 of
// group 1.
std::vector<AxisTiling> attention_row_axes(std::uint16_t streams, std::uint16_t query_groups) {
  return {
      axis_tiling(TensorAxis::FromEnd(2), query_groups, 1, Padding::Reject, streams),
      axis_tiling(TensorAxis::FromEnd(3), streams, 1, Padding::Reject, std::uint16_t{1}),
      axis_tiling(TensorAxis::FromEnd(1), 1, 16, Padding::Zero),
  };
}

}  // namespace

// With 2 replicas and partitions 3 and 4, the default strides are 2 and 6. An explicit stride
// replaces only its own entry: the running product still grows by that axis's partitions, so later
// defaults do not depend on it.
std::expected<std::vector<std::uint32_t>, LayoutError> TensorTiling::axis_strides() const {
  std::vector<std::uint32_t> strides;
  strides.reserve(axes.size());
  std::uint32_t running = replicas;
  for (const AxisTiling& axis : axes) {
    auto next = checked_mul<std::uint32_t>(running, axis.partitions);
    if (!next) return std::unexpected(LayoutError::TileCountOverflow{});
    const std::uint32_t s = axis.tile_stride ? *axis.tile_stride : running;
    // The mapping tests divide by the stride, so zero must not get past this point. It arises from
    // an explicit 0, or from zero replicas or partitions earlier in the product.
    if (s == 0) return std::unexpected(LayoutError::EmptyAxisTiling{});
    strides.push_back(s);
    running = *next;
  }
  return strides;
}

bool has_regular_tile_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::size_t i = 0; i < tiling.axes.size() && i < strides.size(); ++i) {
    // An axis with one partition gives part 0 on every tile whatever its stride, so it takes up no
    // digit.
    if (tiling.axes[i].partitions > 1) pairs.emplace_back(strides[i], tiling.axes[i].partitions);
  }
  // Sorting by stride visits the digits from lowest to highest, whatever order the axes are listed
  // in.
  std::sort(pairs.begin(), pairs.end());
  // The replicas form the remaining digits: each gap between one axis's span and the next
  // stride takes a factor of them, whatever is left sits above the last axis.
  std::uint32_t place = 1;
  std::uint32_t replicas_left = tiling.replicas;
  for (const auto& [s, partitions] : pairs) {
    // A stride must be a multiple of the span covered so far. With parts (stride 1, 4 partitions)
    // and (stride 2, 2 partitions) the span is 4 when stride 2 comes up, so the digits overlap and
    // the mapping is refused.
    if (s == 0 || s % place != 0) return false;
    // The gap is at least 1 here, as s is a nonzero multiple of place. For 2 replicas and 3
    // partitions at stride 2, the gap of 2 uses up the replicas and the span becomes 6.
    const std::uint32_t gap = s / place;
    if (replicas_left % gap != 0) return false;
    replicas_left /= gap;
    auto next = checked_mul<std::uint32_t>(s, partitions);
    if (!next) return false;
    place = *next;
  }
  return true;
}

// Needs one nonzero stride for each axis and nonzero partitions, because the loop divides by both;
// padded_shape has established this before it calls.
std::expected<bool, LayoutError> has_exact_tile_mapping(const TensorTiling& tiling,
                                                        std::span<const std::uint32_t> strides) {
  std::uint64_t combinations = 1;
  for (const AxisTiling& axis : tiling.axes) {
    auto next = checked_mul<std::uint64_t>(combinations, axis.partitions);
    if (!next) return std::unexpected(LayoutError::TileCountOverflow{});
    combinations = *next;
  }
  // Some combination is held by no tile; `padded_shape` never gets here, as it has checked that
  // the tile count is the product of the partitions and the (nonzero) replicas.
  if (combinations > tiling.tile_count) return false;
  // The test above caps this table at the tile count, so at most 65,535 counters are allocated
  // however large the partitions are.
  std::vector<std::uint16_t> held(combinations, 0);
  for (std::uint32_t t = 0; t < tiling.tile_count; ++t) {
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
      const std::uint32_t partitions = tiling.axes[i].partitions;
      // Folds the parts into one table index, the last axis varying fastest: parts 1 of 2 and 2 of
      // 3 give 1 x 3 + 2 = 5.
      index = index * partitions + (t / strides[i]) % partitions;
    }
    if (held[index] == std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(LayoutError::TileCountOverflow{});
    }
    ++held[index];
  }
  // Every combination must occur exactly as often as there are replicas; one held too often means
  // another is held too rarely.
  return std::all_of(held.begin(), held.end(), [&](std::uint16_t n) { return n == tiling.replicas; });
}

std::expected<std::vector<std::uint32_t>, LayoutError> Layout::padded_shape(const TensorShape& shape) const {
  if (tiling.tile_count == 0 || tiling.replicas == 0) return std::unexpected(LayoutError::EmptyTileGroup{});
  std::vector<std::uint32_t> padded = shape.dimensions;
  const std::size_t rank = padded.size();
  // Marks the dimensions already cut. Two tilings may name the same dimension in different ways,
  // so duplicates are looked for after the axis is resolved.
  std::vector<bool> named(rank, false);
  std::uint32_t implied = tiling.replicas;
  for (const AxisTiling& axis : tiling.axes) {
    if (axis.partitions == 0 || axis.block_size == 0) return std::unexpected(LayoutError::EmptyAxisTiling{});
    auto product = checked_mul<std::uint32_t>(implied, axis.partitions);
    if (!product) return std::unexpected(LayoutError::TileCountOverflow{});
    implied = *product;
    auto dimension = axis.axis.resolve(rank);
    if (!dimension) return std::unexpected(LayoutError::AxisOutOfRange{axis.axis, rank});
    if (named[*dimension]) return std::unexpected(LayoutError::DuplicateAxis{*dimension});
    named[*dimension] = true;
    const std::uint32_t extent = padded[*dimension];
    // With blocks of 64, an extent of 100 becomes 128 under Zero and is an error under Reject. An
    // extent of 0 counts as a multiple and stays 0.
    if (extent % axis.block_size != 0) {
      if (axis.padding == Padding::Reject) {
        return std::unexpected(LayoutError::IndivisibleAxis{*dimension, extent, axis.block_size});
      }
      auto rounded = vez_base::checked_round_up<std::uint32_t>(extent, axis.block_size);
      if (!rounded) return std::unexpected(LayoutError::ExtentOverflow{*dimension});
      padded[*dimension] = *rounded;
    }
  }
  // Must come before the mapping tests: the quick rule can be trusted only when the tile count
  // equals replicas times partitions.
  if (implied != tiling.tile_count) return std::unexpected(LayoutError::TileCountMismatch{tiling.tile_count, implied});
  auto strides = tiling.axis_strides();
  if (!strides) return std::unexpected(strides.error());
  // A refusal by the quick rule is not final. Partitions 2 and 3, both at stride 1 on 6 tiles, do
  // not nest as digits, yet t mod 2 and t mod 3 give each pair exactly once, so the count accepts
  // them.
  if (!has_regular_tile_mapping(tiling, *strides)) {
    auto exact = has_exact_tile_mapping(tiling, *strides);
    if (!exact) return std::unexpected(exact.error());
    if (!*exact) return std::unexpected(LayoutError::InvalidTileMapping{});
  }
  return padded;
}

bool Layout::fits(const TensorShape& shape) const {
  auto padded = padded_shape(shape);
  if (!padded) return false;
  for (const AxisTiling& axis : tiling.axes) {
    // padded_shape resolved every axis already.
    const std::size_t dimension = *axis.axis.resolve(padded->size());
    // The padded extent is a multiple of the block size, so the division is exact. An extent of
    // 100 in blocks of 64 makes 2 blocks, enough for 2 partitions but not 3; a cut dimension of
    // extent 0 has no blocks and never fits.
    if ((*padded)[dimension] / axis.block_size < axis.partitions) return false;
  }
  return true;
}

// Rows are in blocks of 1, which divide every extent, so Reject never triggers and the row count
// is never padded; only the columns are.
Layout Layout::amp_left(std::uint16_t column_block, std::uint16_t tile_count) {
  return Layout{ElementOrder::Amp(AmpOrder::Left),
                TensorTiling{tile_count,
                             1,
                             {axis_tiling(TensorAxis::FromEnd(2), tile_count, 1, Padding::Reject),
                              axis_tiling(TensorAxis::FromEnd(1), 1, column_block, Padding::Zero)}},
                MemoryClass::Vez21Standard};
}

Layout Layout::amp_right(std::uint16_t row_block, std::uint16_t tile_count) {
  return Layout{ElementOrder::Amp(AmpOrder::Right),
                TensorTiling{tile_count,
                             1,
                             {axis_tiling(TensorAxis::FromEnd(2), 1, row_block, Padding::Zero),
                              axis_tiling(TensorAxis::FromEnd(1), tile_count, 64, Padding::Zero)}},
                MemoryClass::Vez21Standard};
}

Layout Layout::amp_right_grid(std::uint16_t row_block, std::uint32_t column_block, std::uint16_t tile_count,
                              std::uint16_t row_groups, std::uint16_t column_groups, bool column_major) {
  // The general form below would write an explicit stride of 1 for the columns where amp_right
  // leaves it absent. The tiles would hold the same parts, but the two layouts would compare
  // unequal.
  if (column_block == 64 && row_groups == 1 && column_groups == tile_count) return amp_right(row_block, column_groups);
  // The row groups become replicas, since they all need the same columns. With 2 row groups and 3
  // column groups, column part 0 is on tiles 0 and 3, or on tiles 0 and 1 when column_major.
  return Layout{ElementOrder::Amp(AmpOrder::Right),
                TensorTiling{tile_count,
                             row_groups,
                             {axis_tiling(TensorAxis::FromEnd(2), 1, row_block, Padding::Zero),
                              axis_tiling(TensorAxis::FromEnd(1), column_groups, column_block, Padding::Zero,
                                          column_major ? row_groups : std::uint16_t{1})}},
                MemoryClass::Vez21Standard};
}

Layout Layout::amp_output_grid(std::uint32_t column_block, std::uint16_t tile_count, std::uint16_t row_groups,
                               std::uint16_t column_groups, bool column_major) {
  // A pure row split is written with rows first and no explicit strides, so that it has one single
  // form.
  if (row_groups == tile_count && column_block == 64 && column_groups == 1) {
    return Layout{ElementOrder::Amp(AmpOrder::Output),
                  TensorTiling{row_groups,
                               1,
                               {axis_tiling(TensorAxis::FromEnd(2), row_groups, 1, Padding::Reject),
                                axis_tiling(TensorAxis::FromEnd(1), 1, 64, Padding::Zero)}},
                  MemoryClass::Vez21Interleaved};
  }
  // The two strides swap roles with column_major. For 2 row groups by 3 column groups, cell (1, 1)
  // is tile 1 + 1 x 3 = 4, or 1 + 1 x 2 = 3 when column_major.
  return Layout{ElementOrder::Amp(AmpOrder::Output),
                TensorTiling{tile_count,
                             1,
                             {axis_tiling(TensorAxis::FromEnd(1), column_groups, column_block, Padding::Zero,
                                          column_major ? row_groups : std::uint16_t{1}),
                              axis_tiling(TensorAxis::FromEnd(2), row_groups, 1, Padding::Reject,
                                          column_major ? std::uint16_t{1} : column_groups)}},
                MemoryClass::Vez21Interleaved};
}

// Both strides are always explicit. With 4 row and 2 column partitions, tile 6 holds row part 2
// and column part 1.
Layout Layout::amp_transposed_output_grid(std::uint32_t row_block, std::uint16_t tile_count,
                                          std::uint16_t column_partitions, std::uint16_t row_partitions) {
  return Layout{
      ElementOrder::Amp(AmpOrder::TransposedOutput),
      TensorTiling{tile_count,
                   1,
                   {axis_tiling(TensorAxis::FromEnd(2), row_partitions, row_block, Padding::Zero, std::uint16_t{1}),
                    axis_tiling(TensorAxis::FromEnd(1), column_partitions, 1, Padding::Reject, row_partitions)}},
      MemoryClass::Vez21Interleaved};
}

Layout Layout::attention_query(std::uint16_t streams, std::uint16_t query_groups) {
  return Layout{ElementOrder::Amp(AmpOrder::Left),
                TensorTiling{grid_tiles(streams, query_groups), 1, attention_row_axes(streams, query_groups)},
                MemoryClass::Vez21Standard};
}

// Streams are placed as in the query layout, so a tile with the same number s + g·S works on the
// same stream in both. The caller picks the element order, as keys and values share this cut.
Layout Layout::attention_key_value(AmpOrder order, std::uint16_t streams, std::uint16_t key_blocks) {
  return Layout{ElementOrder::Amp(order),
                TensorTiling{grid_tiles(streams, key_blocks),
                             1,
                             {axis_tiling(TensorAxis::FromEnd(3), streams, 1, Padding::Reject, std::uint16_t{1}),
                              axis_tiling(TensorAxis::FromEnd(2), key_blocks, 64, Padding::Zero, streams),
                              axis_tiling(TensorAxis::FromEnd(1), 1, 16, Padding::Zero)}},
                MemoryClass::Vez21Standard};
}

// Shares its axes with the query layout, so each tile's output covers the same stream and query
// rows as its query shard; only the element order differs.
Layout Layout::attention_output(std::uint16_t streams, std::uint16_t query_groups) {
  return Layout{ElementOrder::RowMajor,
                TensorTiling{grid_tiles(streams, query_groups), 1, attention_row_axes(streams, query_groups)},
                MemoryClass::Vez21Standard};
}

// Any value other than the first prints as the second name, here and for Padding below, so a new
// enumerator needs a change in both the enum and its printer.
void debug_fmt(std::string& out, MemoryClass memory_class) {
  out += memory_class == MemoryClass::Vez21Standard ? "Vez21Standard" : "Vez21Interleaved";
}

void debug_fmt(std::string& out, Padding padding) { out += padding == Padding::Reject ? "Reject" : "Zero"; }

// Passes on the optional stride as stored, not the resolved one, because layouts with equal
// resolved strides may still compare unequal.
void debug_fmt(std::string& out, const AxisTiling& axis) {
  vez_base::debug_record(out, "AxisTiling", "axis", axis.axis, "partitions", axis.partitions, "block_size",
                         axis.block_size, "padding", axis.padding, "tile_stride", axis.tile_stride);
}

void debug_fmt(std::string& out, const TensorTiling& tiling) {
  vez_base::debug_record(out, "TensorTiling", "tile_count", tiling.tile_count, "replicas", tiling.replicas, "axes",
                         tiling.axes);
}

void debug_fmt(std::string& out, const Layout& layout) {
  vez_base::debug_record(out, "Layout", "order", layout.order, "tiling", layout.tiling, "memory_class",
                         layout.memory_class);
}

}  // namespace vez_codegen::mid
