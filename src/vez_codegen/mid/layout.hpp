// How a tensor is spread over tiles: element order, the cut of each dimension into blocks and
// parts, replication, and the tile memory region of the shards.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vez_base/hash_combine.hpp"
#include "vez_codegen/graph/shape.hpp"
#include "vez_codegen/mid/element_order.hpp"
#include "vez_codegen/mid/layout_error.hpp"
#include "vez_codegen/mid/tensor_axis.hpp"

namespace vez_codegen::mid {

using graph::TensorShape;

enum class MemoryClass : std::uint8_t { Vez21Standard, Vez21Interleaved };

enum class Padding : std::uint8_t {
  Reject,  // an extent that is not a multiple of the block size is an error
  Zero,    // such an extent is padded up with zeros
};

struct AxisTiling {
  TensorAxis axis;
  std::uint16_t partitions = 1;
  std::uint32_t block_size = 1;  // the extent is padded to (or must be) a multiple of it
  Padding padding = Padding::Reject;
  // Tile distance between consecutive parts; absent means the default stride, which differs from
  // an explicit one of equal value only in how layouts compare.
  std::optional<std::uint16_t> tile_stride;

  auto operator<=>(const AxisTiling&) const = default;
};

// Tile t holds, on each axis tiling with stride s and p partitions, part (t / s) mod p; every
// combination of parts must be held by exactly `replicas` tiles.
struct TensorTiling {
  std::uint16_t tile_count = 1;
  std::uint16_t replicas = 1;
  std::vector<AxisTiling> axes;  // dimensions not named are not cut

  // One stride per axis tiling: its `tile_stride`, or else `replicas` times the partitions of the
  // axis tilings before it.
  std::expected<std::vector<std::uint32_t>, LayoutError> axis_strides() const;

  auto operator<=>(const TensorTiling&) const = default;
};

// The fast test of a tiling's tile mapping: the strides nest like the digits of one mixed-radix
// number, with factors of the replicas as digits at any place. It never accepts a mapping the exhaustive count rejects when `tile_count` is `replicas`
// times the product of the partitions; it may refuse mappings that are nonetheless exact.
bool has_regular_tile_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides);

// The exhaustive test: counts the tiles of every combination of parts. Both tests take the
// strides from `TensorTiling::axis_strides`.
std::expected<bool, LayoutError> has_exact_tile_mapping(const TensorTiling& tiling,
                                                        std::span<const std::uint32_t> strides);

struct Layout {
  ElementOrder order;
  TensorTiling tiling;
  MemoryClass memory_class = MemoryClass::Vez21Standard;

  // The dimensions after padding (same rank), or why this layout cannot hold the shape. Only the
  // block size pads: whether blocks divide evenly among the partitions is not tested.
  std::expected<std::vector<std::uint32_t>, LayoutError> padded_shape(const TensorShape& shape) const;

  // `padded_shape` succeeds and every partition of every axis tiling receives at least one block.
  bool fits(const TensorShape& shape) const;

  // GEMM operands, split over T tiles: rows of the left operand (columns in blocks of `cb`), and
  // columns of the right operand in blocks of 64 (rows in blocks of `rb`).
  static Layout amp_left(std::uint16_t column_block, std::uint16_t tile_count);
  static Layout amp_right(std::uint16_t row_block, std::uint16_t tile_count);

  // Grids of R row groups by C column groups of output tiles: cell (i, j) is tile j + i·C, or
  // i + j·R when `column_major`. The right operand is cut only by columns and replicated over the
  // row groups. The degenerate grids give exactly `amp_right` and a row split, so that equal
  // tilings compare equal.
  static Layout amp_right_grid(std::uint16_t row_block, std::uint32_t column_block, std::uint16_t tile_count,
                               std::uint16_t row_groups, std::uint16_t column_groups, bool column_major);
  static Layout amp_output_grid(std::uint32_t column_block, std::uint16_t tile_count, std::uint16_t row_groups,
                                std::uint16_t column_groups, bool column_major);
  // The output of a swapped GEMM: rows (blocks of `row_block`) over `row_partitions` consecutive
  // tiles, columns over `column_partitions` groups of them.
  static Layout amp_transposed_output_grid(std::uint32_t row_block, std::uint16_t tile_count,
                                           std::uint16_t column_partitions, std::uint16_t row_partitions);

  // Attention operands over S streams (the leading dimension, batch times heads): tile s + g·S
  // holds stream s and query group g (or key block group g of 64 rows). The head dimension is
  // padded to a multiple of 16. A tile count S·G beyond 16 bits becomes 65,535, which
  // `padded_shape` then refuses.
  static Layout attention_query(std::uint16_t streams, std::uint16_t query_groups);
  static Layout attention_key_value(AmpOrder order, std::uint16_t streams, std::uint16_t key_blocks);
  static Layout attention_output(std::uint16_t streams, std::uint16_t query_groups);

  auto operator<=>(const Layout&) const = default;
};

void debug_fmt(std::string& out, MemoryClass memory_class);
void debug_fmt(std::string& out, Padding padding);
void debug_fmt(std::string& out, const AxisTiling& axis);
void debug_fmt(std::string& out, const TensorTiling& tiling);
void debug_fmt(std::string& out, const Layout& layout);

}  // namespace vez_codegen::mid

template <>
struct std::hash<vez_codegen::mid::AxisTiling> {
  std::size_t operator()(const vez_codegen::mid::AxisTiling& a) const noexcept {
    std::size_t seed = 0;
    vez_base::hash_combine(seed, a.axis);
    vez_base::hash_combine(seed, a.partitions);
    vez_base::hash_combine(seed, a.block_size);
    vez_base::hash_combine(seed, static_cast<std::uint8_t>(a.padding));
    vez_base::hash_combine(seed, a.tile_stride);
    return seed;
  }
};
template <>
struct std::hash<vez_codegen::mid::TensorTiling> {
  std::size_t operator()(const vez_codegen::mid::TensorTiling& t) const noexcept {
    std::size_t seed = 0;
    vez_base::hash_combine(seed, t.tile_count);
    vez_base::hash_combine(seed, t.replicas);
    for (const auto& axis : t.axes) vez_base::hash_combine(seed, axis);
    return seed;
  }
};
template <>
struct std::hash<vez_codegen::mid::Layout> {
  std::size_t operator()(const vez_codegen::mid::Layout& l) const noexcept {
    std::size_t seed = 0;
    vez_base::hash_combine(seed, l.order);
    vez_base::hash_combine(seed, l.tiling);
    vez_base::hash_combine(seed, static_cast<std::uint8_t>(l.memory_class));
    return seed;
  }
};
