// The entry of planning: a compute graph under a pipeline configuration becomes the mid-level
// program, deterministically.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/graph/compute_graph.hpp"
#include "vez_codegen/mid/lowering_error.hpp"
#include "vez_codegen/mid/mid_program.hpp"
#include "vez_codegen/mid/operator_candidate.hpp"
#include "vez_codegen/mid/pipeline_config.hpp"

namespace vez_codegen::mid {

std::expected<MidGraph, LoweringError> lower(const graph::ComputeGraph& graph, const PipelineConfig& config,
                                             const cost::Vez21CostModel& cost_model);

// The tile counts below `tile_count` (and at least half of it) that are the largest multiple of
// some dimension of the graph not above `tile_count`, ascending.
std::vector<std::uint16_t> shape_aware_tile_counts(const graph::ComputeGraph& graph, std::uint16_t tile_count);

// The configuration planning runs with: the default candidates widened by those of the
// shape-derived tile counts, when the configuration asks for it and keeps the defaults.
PipelineConfig planning_config(const graph::ComputeGraph& graph, const PipelineConfig& config);

}  // namespace vez_codegen::mid
