// Which expanded branches survive an operation: branches are scored by cycles (charging deferred
// outputs no consumer can still take), grouped by what the rest of planning can see of them,
// thinned to the Pareto front of seven figures inside each group, and cut to the beam width
// keeping the cheapest branch and the best one for each memory figure.
#pragma once

#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

#include "vez_codegen/cost/memoized_cost_model.hpp"
#include "vez_codegen/mid/beam_branch.hpp"

namespace vez_codegen::mid {

// The figures of one expanded branch; `index` names the branch.
struct RankedBeamBranch {
  std::uint64_t score = 0;
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t maximum_standard_allocation = 0;
  std::uint64_t standard_contiguous_overflow = 0;
  std::uint64_t exchange_rows = 0;
  std::uint64_t index = 0;  // position in the operation's expansion order
};

struct FutureValueState {
  TensorType tensor_type;
  graph::ValueId graph_value;
  std::uint32_t multiplicity = 1;
  std::uint32_t origin_class = 0;
  bool automatic = false;
  bool parameter = false;
  friend bool operator==(const FutureValueState&, const FutureValueState&) = default;
};

struct FutureDeferredState {
  TensorType source_type;
  std::uint64_t unfused_cycles = 0;
  graph::ValueId graph_value;
  std::uint32_t source_origin_class = 0;
  std::uint32_t parts = 0;
  bool source_automatic = false;
  bool source_parameter = false;
  bool claimed = false;
  friend bool operator==(const FutureDeferredState&, const FutureDeferredState&) = default;
};

// Everything the rest of planning can see of a branch; origins are numbered by first
// appearance, so branches that share storage in the same pattern compare equal.
struct FutureBeamState {
  std::vector<FutureValueState> values;
  std::vector<FutureDeferredState> deferred;
  std::vector<std::tuple<graph::ValueId, graph::ValueId, bool>> format_pairs;
  friend bool operator==(const FutureBeamState&, const FutureBeamState&) = default;
};

struct BeamSelection {
  std::vector<BeamBranch> beam;
  std::uint64_t pareto_dominated = 0;
  std::uint64_t equivalent = 0;
  std::uint64_t diversity_representatives = 0;
};

// The producers named by every deferred input of the list.
std::set<MidValueId> deferred_claims(const std::vector<MidOperation>& operations);

std::uint64_t deferred_aware_branch_score(const BeamBranch& branch, const std::set<graph::ValueId>& pending);

FutureBeamState future_beam_state(const BeamBranch& branch, const std::set<graph::ValueId>& pending,
                                  const RegionPlanningConstraints& constraints);

// What ranking reads of one expanded branch, so that a branch can be ranked without being kept.
struct BranchRanking {
  FutureBeamState key;
  std::uint64_t score = 0;
  MemoryPeaks peaks;
};

BranchRanking rank_branch(const BeamBranch& branch, const std::set<graph::ValueId>& pending,
                          const RegionPlanningConstraints& constraints, cost::MemoizedCostModel& cost);

struct RankedSelection {
  std::vector<std::size_t> positions;  // of the surviving rankings, in beam order
  std::uint64_t pareto_dominated = 0;
  std::uint64_t equivalent = 0;
  std::uint64_t diversity_representatives = 0;
};

// `rankings` in expansion order; the survivors of `retain_pareto_beam`, by position.
RankedSelection select_pareto_beam(std::vector<BranchRanking> rankings, std::uint64_t width);

// `expanded` in expansion order; at most max(1, width) branches survive, in ascending score.
BeamSelection retain_pareto_beam(std::vector<BeamBranch> expanded, const std::set<graph::ValueId>& pending,
                                 const RegionPlanningConstraints& constraints, cost::MemoizedCostModel& cost,
                                 std::uint64_t width);

// Charges every deferred output that nothing in the list claimed its materialization.
void restore_unclaimed_deferred_costs(std::vector<MidOperation>& operations);

// What picks the result among the final beam: every unclaimed deferred output is charged.
std::uint64_t final_branch_score(const BeamBranch& branch, const RegionPlanningConstraints& constraints,
                                 cost::MemoizedCostModel& cost);

}  // namespace vez_codegen::mid
