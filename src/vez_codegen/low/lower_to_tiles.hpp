// The entry of tile lowering: from the planned mid-level program to the low-level program.
#pragma once

#include <cstddef>
#include <expected>

#include "vez_codegen/low/low_lowering_error.hpp"
#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/mid/mid_program.hpp"
#include "vez_codegen/mid/pipeline_config.hpp"

namespace vez_codegen::low {

// Reads the config's tile count, profiling flag (for the span only) and diagnostic flag. The
// per-destination work runs on `workers` threads; the program does not depend on their count.
std::expected<LowProgram, LowLoweringError> lower_to_tiles(const mid::MidGraph& mid, const mid::PipelineConfig& config,
                                                           std::size_t workers);
// On one worker per hardware thread.
std::expected<LowProgram, LowLoweringError> lower_to_tiles(const mid::MidGraph& mid, const mid::PipelineConfig& config);

}  // namespace vez_codegen::low
