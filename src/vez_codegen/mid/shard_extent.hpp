// The per-tile extent of one dimension of a padded tensor, as plan validation measures it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "vez_codegen/mid/layout.hpp"
#include "vez_codegen/mid/plan_validation_error.hpp"

namespace vez_codegen::mid {

// padded[d] divided by the product of the partitions of every axis tiling naming d, but at least
// their largest block; `ShapeMismatch` when that product is 0 or passes 32 bits. d < rank.
std::expected<std::uint32_t, PlanValidationError> padded_axis_shard_extent(std::span<const AxisTiling> axes,
                                                                           std::span<const std::uint32_t> padded,
                                                                           std::size_t d);

// The largest shard of dimension d in whole blocks under the first axis tiling naming it
// (padded[d] when none does), 4,294,967,295 when that passes 32 bits. d < rank, and the layout
// passed `Layout::padded_shape`.
std::uint32_t maximum_padded_axis_shard_extent(std::span<const AxisTiling> axes, std::span<const std::uint32_t> padded,
                                               std::size_t d);

}  // namespace vez_codegen::mid
