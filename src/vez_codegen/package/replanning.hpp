// What a build plans with next when its package lacked room: the planner learns the support
// areas, the row tables and the tensor shortfall that the failed assembly measured.
#pragma once

#include <cstdint>
#include <optional>

#include "vez_codegen/mid/pipeline_config.hpp"
#include "vez_codegen/package/package_assembly.hpp"

namespace vez_codegen::package {

// Nothing when the failure was not for room or no settings are left to try. The planner's
// reservation, its row percent or its conversion streaming changes with every call, and the
// reservation never shrinks, so repeated calls end. `estimated_exchange_rows` is the failed plan's
// own row estimate.
std::optional<mid::PipelineConfig> replanned_for_memory(const mid::PipelineConfig& planning,
                                                        const MemoryShortfall& lacked,
                                                        std::uint64_t estimated_exchange_rows);

// The planner sees no tile code: where a plan's code fills the standard window, a larger
// reservation shuts every plan out of the window, while a plan of fewer tensors may leave that code
// its room. `first` planned with the build's own settings; the next plan keeps them and holds its
// tensors to what `support_bytes`, the most a failed plan's support areas needed, leave of the tile.
// Nothing when that support fits the reservation or holds the tensors to no less than now.
std::optional<mid::PipelineConfig> planned_beside_support(const mid::PipelineConfig& first, std::uint64_t support_bytes);

}  // namespace vez_codegen::package
