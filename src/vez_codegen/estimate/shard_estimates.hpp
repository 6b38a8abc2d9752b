// How large the per-tile shards of a tensor are and which elements each tile holds, computed
// from the layout alone. Results that cannot be computed are absent, or saturate at
// `not_computable_bytes` so that they exceed every budget.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vez_codegen/mid/tensor_type.hpp"

namespace vez_codegen::estimate {

using mid::Layout;
using mid::TensorShape;
using mid::TensorType;

inline constexpr std::uint64_t not_computable_bytes = UINT64_MAX;

// Half-open element range [first, second) of one dimension.
using ElementRange = std::pair<std::uint32_t, std::uint32_t>;
// Per tile, one range per dimension, outermost first.
using TileExtents = std::vector<std::vector<ElementRange>>;

struct TileAxisPlan {
  std::uint32_t blocks = 0;  // padded extent / block_size
  std::uint32_t block_size = 0;
  std::uint32_t partitions = 0;
  std::uint32_t stride = 0;

  // Part index of `tile` and the unclipped element range that part covers.
  std::uint32_t part_of(std::uint32_t tile) const { return (tile / stride) % partitions; }
  ElementRange part_range(std::uint32_t part) const;
  // The balanced split of the blocks over the parts, taken once to give many parts' ranges.
  struct Split {
    std::uint64_t quotient = 0;
    std::uint64_t remainder = 0;
    std::uint32_t block_size = 0;
    std::pair<std::uint64_t, std::uint64_t> part_blocks(std::uint64_t part) const;
    ElementRange part_range(std::uint64_t part) const;
  };
  Split split() const;
  // Elements of the largest part, padding included, at most 2^32 - 1.
  std::uint32_t largest_part_extent() const;

  friend bool operator==(const TileAxisPlan&, const TileAxisPlan&) = default;
};

void debug_fmt(std::string& out, const TileAxisPlan& plan);

// Balanced split of `blocks` blocks over `partitions` parts: the first blocks % partitions parts
// get one block more. Returns the block range of `part`.
std::pair<std::uint64_t, std::uint64_t> balanced_part(std::uint64_t blocks, std::uint64_t partitions,
                                                      std::uint64_t part);

std::optional<TileExtents> layout_extents(const TensorShape& shape, const Layout& layout);

// Absent also for a dimension beyond the rank.
std::optional<TileAxisPlan> tile_axis_plan(const TensorType& type, std::size_t dimension);

std::uint64_t average_shard_bytes(const TensorType& type);
std::uint64_t maximum_shard_bytes(const TensorType& type);

std::optional<std::vector<ElementRange>> intersect_ranges(std::span<const ElementRange> a,
                                                          std::span<const ElementRange> b);

}  // namespace vez_codegen::estimate
