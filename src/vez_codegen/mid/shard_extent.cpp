/*
 * Measures how much of one padded dimension a tile holds, in two ways. The first combines all
 * tilings of the dimension and reports overflow as an error; the second follows the first tiling
 * alone, rounds up to whole blocks and caps instead of failing.
 */
#include "vez_codegen/mid/shard_extent.hpp"

#include <algorithm>
#include <limits>

#include "vez_base/checked.hpp"

namespace vez_codegen::mid {

std::expected<std::uint32_t, PlanValidationError> padded_axis_shard_extent(std::span<const AxisTiling> axes,
                                                                           std::span<const std::uint32_t> padded,
                                                                           std::size_t d) {
  std::uint32_t partitions = 1;
  std::uint32_t largest_block = 0;
  for (const AxisTiling& axis : axes) {
    // An axis that does not resolve in this rank gives an empty optional, which never equals d, so
    // it is skipped too.
    if (axis.axis.resolve(padded.size()) != d) continue;
    auto product = vez_base::checked_mul<std::uint32_t>(partitions, axis.partitions);
    if (!product) return std::unexpected(PlanValidationError::ShapeMismatch);
    partitions = *product;
    largest_block = std::max(largest_block, axis.block_size);
  }
  if (partitions == 0) return std::unexpected(PlanValidationError::ShapeMismatch);
  // Division rounds down: 128 over 8 partitions is 16, but a block of 64 raises it to 64.
  return std::max(padded[d] / partitions, largest_block);
}

std::uint32_t maximum_padded_axis_shard_extent(std::span<const AxisTiling> axes, std::span<const std::uint32_t> padded,
                                               std::size_t d) {
  auto first = std::find_if(axes.begin(), axes.end(),
                            [&](const AxisTiling& axis) { return axis.axis.resolve(padded.size()) == d; });
  if (first == axes.end()) return padded[d];
  const std::uint64_t blocks = padded[d] / first->block_size;
  // Extent 640 in blocks of 64 is 10 blocks; over 4 partitions the fullest holds 3, or 192.
  const std::uint64_t extent =
      std::uint64_t{first->block_size} * vez_base::div_ceil<std::uint64_t>(blocks, first->partitions);
  return extent > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(extent);
}

}  // namespace vez_codegen::mid
