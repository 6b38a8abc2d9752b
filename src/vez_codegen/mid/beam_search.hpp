// The beam search that chooses one plan for every operation of a list (the whole graph, or the
// body of a repeat): every branch is expanded by every admissible plan variant, branches that do
// not fit a tile are dropped, and the rest are ranked and thinned to the beam width.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vez_codegen/cost/memoized_cost_model.hpp"
#include "vez_codegen/estimate/region_peak_memory.hpp"
#include "vez_codegen/graph/compute_graph.hpp"
#include "vez_codegen/mid/beam_branch.hpp"
#include "vez_codegen/mid/beam_ranking.hpp"
#include "vez_codegen/mid/plans.hpp"
#include "vez_codegen/mid/lowering_error.hpp"
#include "vez_codegen/mid/pipeline_config.hpp"

namespace vez_codegen::mid {

// The final beam of a list's planning, best first by final score (ties in beam order); never empty.
std::expected<std::vector<BeamBranch>, LoweringError> plan_operations(
    std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs, const ValueMap& value_map,
    const std::map<graph::ValueId, TensorShape>& shapes, const graph::ComputeGraph& graph,
    const PipelineConfig& config, cost::MemoizedCostModel& cost, const LoweringState& state,
    const RegionPlanningConstraints& constraints);

// The best branch's operations; on success `value_map` and `state` become the chosen branch's, on
// error they are unchanged.
std::expected<std::vector<MidOperation>, LoweringError> lower_operations(
    std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs, ValueMap& value_map,
    const std::map<graph::ValueId, TensorShape>& shapes, const graph::ComputeGraph& graph,
    const PipelineConfig& config, cost::MemoizedCostModel& cost, LoweringState& state,
    const RegionPlanningConstraints& constraints);

// The graph values an operation reads: its inputs, then every entry of a repeat's sequences.
std::vector<graph::ValueId> operation_graph_inputs(const graph::Operation& operation,
                                                   const graph::ComputeGraph& graph);

MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> entry_values,
                             std::span<const graph::Operation> operations, std::size_t index,
                             std::span<const graph::ValueId> outputs, const graph::ComputeGraph& graph,
                             const std::map<graph::ValueId, std::uint32_t>& multiplicity,
                             std::optional<estimate::StandardCapacity> standard_capacity = std::nullopt);

// The standard window's bytes left to tensors and exchange rows beside the package's support.
estimate::StandardCapacity planning_standard_capacity(const PipelineConfig& config);

struct MemoryFit {
  bool fits = false;
  std::uint64_t contiguous_overflow = 0;  // by which the largest standard allocation misses
};

MemoryFit memory_test(const MemoryPeaks& peaks, const PipelineConfig& config);

// What one operation's planning shares with the planning of a repeat inside its list.
struct RegionPlanning {
  std::span<const graph::Operation> operations;
  std::span<const graph::ValueId> outputs;
  const std::map<graph::ValueId, TensorShape>& shapes;
  const graph::ComputeGraph& graph;
  const PipelineConfig& config;
  cost::MemoizedCostModel& cost;
  const RegionPlanningConstraints& constraints;
  std::span<const MidValueId> entry_values;
};

// A fitting expansion of an operator kept as the way to rebuild it: plan `variant` applied to
// beam branch `base`.
struct PlannedBranch {
  std::size_t base = 0;
  const Plan* variant = nullptr;
  const PlanPrice* price = nullptr;
  BranchRanking ranking;
};

// The fitting and rejected expansions of one operation: whole branches (of a repeat) or planned
// ones (of an operator), in expansion order.
struct Expansion {
  std::vector<BeamBranch> expanded;
  std::vector<PlannedBranch> planned;
  std::vector<MemoryPeaks> rejected;
  bool applied = false;  // some plan variant was applied
  std::string refusal;   // why a plan was passed over, where that was not for its formats alone
};

// The peaks of the branch after operation `index` when it fits; else records them as rejected,
// with the TRACE event of a branch that does not fit.
std::optional<MemoryPeaks> measure_branch(const BeamBranch& branch, std::size_t index, const RegionPlanning& region,
                                          Expansion& expansion);

// Measures the branch and keeps it whole if it fits.
void admit_branch(BeamBranch branch, std::size_t index, const RegionPlanning& region, Expansion& expansion);

}  // namespace vez_codegen::mid
