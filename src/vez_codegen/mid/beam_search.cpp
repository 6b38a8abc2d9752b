/*
 * Plans a list of graph operations by beam search, extending the kept branches one operation at a
 * time and dropping extensions that do not fit in memory. For an ordinary operation,
 * plan_operations gathers cached plans on its own thread, expand_branches tries them, possibly on
 * workers, and retain_planned_beam rebuilds the survivors. A repeat goes through lower_repeat
 * instead, which leaves whole branches in the expansion. PlannedBranch entries point into the
 * operation's plan cache, so the cache must stay alive and unchanged until the selection is done.
 * lower_operations runs the search and adopts the best branch.
 */
#include "vez_codegen/mid/beam_search.hpp"

#include <algorithm>
#include <compare>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/estimate/memory_estimate.hpp"
#include "vez_codegen/estimate/region_peak_memory.hpp"
#include "vez_codegen/mid/beam_ranking.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/mid/plan_application.hpp"
#include "vez_codegen/mid/plans.hpp"
#include "vez_codegen/mid/repeat_planning.hpp"

namespace vez_codegen::mid {
namespace {

using graph::OperationKind;
using graph::ValueId;
using vez_base::saturating_add;
using vez_base::saturating_sub;

constexpr std::string_view log_target = "vez_codegen::mid";
using estimate::interleaved_granule;
using estimate::interleaved_window;
using estimate::standard_window;

// Plans depend on the operation (fixed for one cache), the input shapes, which inputs hold
// weights, and the formats of the inputs whose layout a candidate takes over.
struct PlanCacheKey {
  std::vector<TensorShape> input_shapes;
  std::vector<bool> parameter_inputs;
  // Pairs of input position and format. An input outside the follow set leaves no format here, so
  // branches differing only in that format share one entry.
  std::vector<std::pair<std::uint64_t, TensorFormat>> followed_formats;
  auto operator<=>(const PlanCacheKey&) const = default;
};

// Gives the input positions whose formats belong in the cache key. A position missing here would
// let a branch reuse plans made for another branch's layout.
std::set<std::size_t> follow_set(const graph::Operation& operation, const PipelineConfig& config) {
  std::set<std::size_t> follow;
  // SplitHeads follows all its inputs, whatever candidates are configured.
  if (std::holds_alternative<OperationKind::SplitHeads>(operation.kind)) {
    for (std::size_t j = 0; j < operation.inputs.size(); ++j) follow.insert(j);
    return follow;
  }
  for (const OperatorCandidate& candidate : config.candidates) {
    if (candidate.layout_source.kind() != CandidateLayoutSource::Kind::Fixed &&
        candidate_matches(operation.kind, candidate)) {
      follow.insert(candidate.layout_source.input());
    }
  }
  return follow;
}

// Orders only a value that already holds them, or an automatic input, may take.
bool needs_exact_order(const ElementOrder& order) {
  return order.is_amp(AmpOrder::Kind::TransposedRight) || order.is_amp(AmpOrder::Kind::TransposedRightBlocked) ||
         order.is_amp(AmpOrder::Kind::RightBlocked);
}

// A plan is passed over when an operand would need a conversion that no kernel implements;
// `refusal` then names the first such conversion.
bool admissible(const Plan& plan, std::span<const MidValueId> inputs, const LoweringState& state,
                std::string& refusal) {
  // Only positions present in both lists are checked, which keeps the indexing in range when their
  // lengths differ.
  const std::size_t n = std::min(plan.requirements.inputs.size(), inputs.size());
  for (std::size_t j = 0; j < n; ++j) {
    const TensorFormat& current = state.values.at(inputs[j].value).tensor_type.format;
    if (const auto missing = unimplemented_conversion(current, plan.requirements.inputs[j].format)) {
      // The string is shared by all plans of an expansion, so later failures leave the first
      // reason in place.
      if (refusal.empty()) {
        refusal = vez_base::format("its plans need {}, which no device kernel implements", vez_base::to_debug(*missing));
      }
      return false;
    }
    const ElementOrder& required = plan.requirements.inputs[j].format.layout.order;
    // An automatic input skips the order test but not the conversion test above, which comes first
    // for that reason.
    if (state.automatic_inputs.contains(inputs[j]) || !needs_exact_order(required)) continue;
    // This rejection leaves refusal untouched, as it reports no missing conversion.
    if (current.layout.order != required) return false;
  }
  return true;
}

// Setting 0 tries the plan with every operand materialized completely, 1 tries that and the plan
// as generated, and any other value tries only the generated one.
std::vector<Plan> plan_variants(const Plan& plan, std::uint8_t conversion_streaming) {
  Plan complete = plan;
  for (OperandRequirement& r : complete.requirements.inputs) r.materialization = OperandMaterialization::Complete;
  switch (conversion_streaming) {
    case 0:
      return {std::move(complete)};
    case 1:
      // A plan that is already complete would otherwise be expanded twice with the same result.
      if (complete == plan) return {std::move(complete)};
      // The complete form goes first, so it is the one kept when both end with equal figures and
      // equal future state.
      return {std::move(complete), plan};
    default:
      return {plan};
  }
}

// Collects the graph values still needed from operation `next` onward. The search calls it with 0
// for the whole region and with i + 1 once operation i is being expanded.
std::set<ValueId> pending_values(std::span<const graph::Operation> operations, std::size_t next,
                                 std::span<const ValueId> outputs, const graph::ComputeGraph& graph,
                                 const RegionPlanningConstraints& constraints) {
  // Outputs stay pending to the last step, so a deferred output among them is not charged until
  // final_branch_score.
  std::set<ValueId> pending(outputs.begin(), outputs.end());
  for (std::size_t k = next; k < operations.size(); ++k) {
    for (ValueId v : operation_graph_inputs(operations[k], graph)) pending.insert(v);
  }
  // Both sides of a format pair are compared after the last operation, so they have to stay
  // visible to the ranking even when nothing reads them again.
  for (const auto& [a, b] : constraints.equal_formats) {
    pending.insert(a);
    pending.insert(b);
  }
  for (const auto& [v, count] : constraints.multiplicity) pending.insert(v);
  return pending;
}

// A plan with the variants the beam search tries, each priced once for the cache key's shapes.
struct PricedPlan {
  // Admissibility is tested once on this plan and holds for all its variants, because they differ
  // only in how operands are materialized, not in the required formats.
  Plan plan;
  // Planned expansions keep pointers to these pairs, so the vector must not change after it enters
  // the cache.
  std::vector<std::pair<Plan, PlanPrice>> variants;
};

// The priced plans of one cache key. too_large is tried only in a second pass, after no branch
// could apply anything from plans.
struct CachedPlans {
  std::vector<PricedPlan> plans;
  std::vector<PricedPlan> too_large;
  std::string refusal;
};

// Prices are computed once per cache entry and shared by the branches that hit it. They rest on
// the plan and the shapes; the input shapes are in the key and the output shape is fixed by the
// operation.
std::vector<PricedPlan> priced(std::vector<Plan> list, std::span<const TensorShape> input_shapes,
                               const TensorShape& output_shape, const PipelineConfig& config,
                               const cost::CostModel& cost) {
  std::vector<PricedPlan> out;
  out.reserve(list.size());
  for (Plan& plan : list) {
    // The plan moves into the entry first, and the variants are then derived from that stored
    // copy.
    PricedPlan entry{std::move(plan), {}};
    for (Plan& variant : plan_variants(entry.plan, config.conversion_streaming)) {
      // The price has to be taken before the variant is moved into the list on the next line.
      PlanPrice price = price_plan(variant, input_shapes, output_shape, cost);
      entry.variants.emplace_back(std::move(variant), std::move(price));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

LoweringError insufficient_memory(graph::OperationId operation, const std::vector<MemoryPeaks>& rejected,
                                  const PipelineConfig& config) {
  // Needs at least one rejected measurement, since the iterator is dereferenced below. The
  // smallest total wins, then the smaller interleaved peak, then the smaller standard peak, so the
  // error reports the attempt that came nearest by total.
  const auto smallest = std::min_element(rejected.begin(), rejected.end(), [](const MemoryPeaks& a, const MemoryPeaks& b) {
    return std::tie(a.total, a.interleaved, a.standard) < std::tie(b.total, b.interleaved, b.standard);
  });
  return LoweringError::InsufficientMemory{operation,
                                           smallest->standard,
                                           config.standard_reservation,
                                           smallest->interleaved,
                                           smallest->total,
                                           memory_test(*smallest, config).contiguous_overflow};
}

// What one branch's expansion reads: its operands, and the plans of their shapes and formats.
struct BranchPlans {
  std::vector<MidValueId> inputs;
  // Points into the region's shape table.
  const TensorShape* output_shape = nullptr;
  // Points into the plan cache. Nodes of a std::map do not move, so entries added for later
  // branches leave it valid.
  const CachedPlans* plans = nullptr;
  // One flag per operand, true when the region reads that graph value exactly once, with being an
  // output counted as a read.
  std::vector<bool> single_use;
};

// The refusal of an operation that no branch could apply any plan to, with the first reason the
// plan sets or the expansion give.
LoweringError no_candidate(graph::OperationId operation, std::span<const BranchPlans> plans, std::string refusal) {
  // A reason from a plan set takes precedence over one found during expansion, and branches are
  // asked in beam order.
  for (const BranchPlans& branch : plans) {
    if (!branch.plans->refusal.empty()) return LoweringError::NoCandidate{operation, branch.plans->refusal};
  }
  return LoweringError::NoCandidate{operation, std::move(refusal)};
}

// Finds (or generates and caches) the plans of one branch; run on the planning thread, as the
// cache is shared by the branches.
std::expected<BranchPlans, LoweringError> branch_plans(const graph::Operation& operation, const BeamBranch& branch,
                                                       const RegionPlanning& region,
                                                       const std::set<std::size_t>& follow,
                                                       const std::map<ValueId, std::uint32_t>& use_counts,
                                                       std::map<PlanCacheKey, CachedPlans>& cache,
                                                       std::uint64_t& generated, std::uint64_t& hits) {
  BranchPlans out;
  std::vector<TensorType> input_types;
  out.inputs.reserve(operation.inputs.size());
  for (ValueId v : operation.inputs) {
    const auto mapped = branch.value_map.find(v);
    // An operand without a mid-level value ends the whole planning run, not just this branch.
    if (mapped == branch.value_map.end()) return std::unexpected(LoweringError::UnknownValue{v});
    out.inputs.push_back(mapped->second);
    input_types.push_back(branch.state.values.at(mapped->second.value).tensor_type);
  }
  if (std::holds_alternative<OperationKind::Gemm>(operation.kind) && input_types.size() >= 2) {
    const auto& right = input_types[1].shape.dimensions;
    // Every dimension of the right operand before its last two must be 1. A shape of {1, 1, 64,
    // 32} passes, while {4, 64, 32} is refused.
    if (right.size() > 2 && std::any_of(right.begin(), right.end() - 2, [](std::uint32_t d) { return d != 1; })) {
      return std::unexpected(LoweringError::UnsupportedGemmBatching{operation.id});
    }
  }
  // Plans are sized by the first result alone, and at(0) throws for an operation that has none.
  const auto shape = region.shapes.find(operation.results.at(0));
  if (shape == region.shapes.end()) return std::unexpected(LoweringError::MissingShape{operation.results[0]});
  const TensorShape& output_shape = shape->second;
  out.output_shape = &output_shape;

  PlanCacheKey key;
  std::vector<bool> parameter_inputs;
  for (std::size_t j = 0; j < out.inputs.size(); ++j) {
    key.input_shapes.push_back(input_types[j].shape);
    parameter_inputs.push_back(branch.state.parameter_values.contains(out.inputs[j]));
    // The position is stored with the format, so equal formats on different inputs do not produce
    // the same key.
    if (follow.contains(j)) key.followed_formats.emplace_back(j, input_types[j].format);
  }
  key.parameter_inputs = parameter_inputs;
  auto cached = cache.find(key);
  if (cached != cache.end()) {
    ++hits;
  } else {
    ++generated;
    PlanSet set = plan_set(operation, input_types, parameter_inputs, output_shape, region.config);
    // Both calls borrow key.input_shapes, so the key can only be moved into the cache after they
    // return.
    CachedPlans entry{priced(std::move(set.plans), key.input_shapes, output_shape, region.config, region.cost),
                      priced(std::move(set.too_large), key.input_shapes, output_shape, region.config, region.cost),
                      std::move(set.refusal)};
    cached = cache.emplace(std::move(key), std::move(entry)).first;
  }
  out.plans = &cached->second;

  out.single_use.resize(operation.inputs.size());
  // Reads are counted one by one. An operation using the same value for both operands gives it a
  // count of 2, so neither operand is single-use.
  for (std::size_t j = 0; j < operation.inputs.size(); ++j) {
    const auto count = use_counts.find(operation.inputs[j]);
    out.single_use[j] = count != use_counts.end() && count->second == 1;
  }
  return out;
}

// One branch of the beam expanded by every admissible variant of every plan. Each expansion is
// built in one scratch branch, whose buffers the next variant reuses, and kept only as its
// ranking: nearly all expansions are dropped, and the survivors are cheap to rebuild.
void expand_branch(const graph::Operation& operation, const BeamBranch& branch, std::size_t base,
                   const BranchPlans& plans, std::size_t index, const RegionPlanning& region, bool too_large,
                   const std::set<ValueId>& pending, cost::MemoizedCostModel& cost, Expansion& expansion) {
  BeamBranch scratch;
  for (const PricedPlan& plan : too_large ? plans.plans->too_large : plans.plans->plans) {
    // The test uses the unexpanded branch, since the plan's requirements concern the operands as
    // they are before it is applied.
    if (!admissible(plan.plan, plans.inputs, branch.state, expansion.refusal)) continue;
    for (const auto& [variant, price] : plan.variants) {
      // Set before memory is measured. This lets the caller tell an operation with no applicable
      // plan from one whose plans all exceed memory.
      expansion.applied = true;
      // Resets everything the previous variant added; without it, operations and values of several
      // variants would pile up in one branch.
      scratch = branch;
      apply_selected_plan(operation, *plans.output_shape, variant, plans.single_use, cost, scratch.value_map,
                          scratch.state, scratch.operations, &price);
      if (const auto peaks = measure_branch(scratch, index, region, expansion)) {
        // The peaks must be in place before rank_branch copies them. A variant that does not fit
        // has already been recorded by measure_branch.
        scratch.peaks = *peaks;
        // The base index and the two pointers are enough to apply the same variant again if it
        // survives.
        expansion.planned.push_back(
            PlannedBranch{base, &variant, &price, rank_branch(scratch, pending, region.constraints, cost)});
      }
    }
  }
}

// Every branch expanded on worker threads, each with its own copy of the conversion-cost memo (the
// memo is not thread-safe); the expansions join in branch order, so scheduling changes nothing.
// With TRACE events on, the planning thread does it all, so that they reach its subscriber.
void expand_branches(const graph::Operation& operation, std::span<const BeamBranch> beam,
                     std::span<const BranchPlans> plans, std::size_t index, const RegionPlanning& region,
                     bool too_large, const std::set<ValueId>& pending,
                     std::vector<cost::MemoizedCostModel>& worker_costs, Expansion& expansion) {
  const std::size_t workers =
      vez_base::log::enabled(vez_base::log::Level::trace, log_target) ? 1 : vez_base::worker_count(beam.size());
  if (workers == 1) {
    // On this path the expansions go straight into the shared result and use the planning thread's
    // own cost memo.
    for (std::size_t k = 0; k < beam.size(); ++k) {
      expand_branch(operation, beam[k], k, plans[k], index, region, too_large, pending, region.cost, expansion);
    }
    return;
  }
  while (worker_costs.size() < workers) worker_costs.push_back(region.cost);
  // One result per branch rather than per worker, so workers never write to the same object and
  // the join does not depend on which worker took which branch.
  std::vector<Expansion> parts(beam.size());
  vez_base::parallel_indices(beam.size(), workers, [&](std::size_t worker, std::size_t k) {
    expand_branch(operation, beam[k], k, plans[k], index, region, too_large, pending, worker_costs[worker],
                  parts[k]);
  });
  for (Expansion& part : parts) {
    expansion.applied = expansion.applied || part.applied;
    // Parts are visited in branch order, so the refusal kept is the one the single-threaded path
    // would report.
    if (expansion.refusal.empty()) expansion.refusal = std::move(part.refusal);
    std::move(part.planned.begin(), part.planned.end(), std::back_inserter(expansion.planned));
    expansion.rejected.insert(expansion.rejected.end(), part.rejected.begin(), part.rejected.end());
  }
}

// The surviving planned expansions, rebuilt from their branches and plans.
BeamSelection retain_planned_beam(const graph::Operation& operation, std::span<const BeamBranch> beam,
                                  std::span<const BranchPlans> plans, std::vector<PlannedBranch> planned,
                                  cost::MemoizedCostModel& cost, std::uint64_t width) {
  std::vector<BranchRanking> rankings;
  rankings.reserve(planned.size());
  // Rankings keep the order of the planned list, so a selected position indexes both.
  for (PlannedBranch& p : planned) rankings.push_back(std::move(p.ranking));
  RankedSelection ranked = select_pareto_beam(std::move(rankings), width);
  BeamSelection selection{{}, ranked.pareto_dominated, ranked.equivalent, ranked.diversity_representatives};
  for (std::size_t k : ranked.positions) {
    const PlannedBranch& p = planned[k];
    const BranchPlans& from = plans[p.base];
    // Copied, not moved, because several survivors may stem from the same branch of the old beam.
    BeamBranch rebuilt = beam[p.base];
    // Repeats the call made in expand_branch with the same plan, price and operand flags, so the
    // rebuilt branch matches the one that was ranked.
    apply_selected_plan(operation, *from.output_shape, *p.variant, from.single_use, cost, rebuilt.value_map,
                        rebuilt.state, rebuilt.operations, p.price);
    rebuilt.peaks = p.ranking.peaks;  // moving the ranking out took only its key
    selection.beam.push_back(std::move(rebuilt));
  }
  return selection;
}

}  // namespace

// A repeat also reads every entry of its value sequences, which are not among its ordinary inputs.
// Duplicates are kept, and the use counts depend on that.
std::vector<ValueId> operation_graph_inputs(const graph::Operation& operation, const graph::ComputeGraph& graph) {
  std::vector<ValueId> values = operation.inputs;
  if (const auto* repeat = std::get_if<OperationKind::Repeat>(&operation.kind)) {
    for (graph::ValueSequenceId id : repeat->sequences) {
      const auto& entries = graph.sequences.at(id.value).values;
      values.insert(values.end(), entries.begin(), entries.end());
    }
  }
  return values;
}

// Measures the operations planned so far, treating as live at the end whatever the outputs or the
// operations after `index` still read.
MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> entry_values,
                             std::span<const graph::Operation> operations, std::size_t index,
                             std::span<const ValueId> outputs, const graph::ComputeGraph& graph,
                             const std::map<ValueId, std::uint32_t>& multiplicity,
                             std::optional<estimate::StandardCapacity> standard_capacity) {
  std::set<ValueId> later(outputs.begin(), outputs.end());
  // Starting at index + 1 leaves out the current operation's own reads; an operand nobody needs
  // later is then not live past it.
  for (std::size_t k = index + 1; k < operations.size(); ++k) {
    for (ValueId v : operation_graph_inputs(operations[k], graph)) later.insert(v);
  }
  std::vector<MidValueId> live_out;
  live_out.reserve(later.size());
  for (ValueId v : later) {
    // Values that later operations will produce have no mid-level counterpart yet and are skipped.
    if (const auto mapped = branch.value_map.find(v); mapped != branch.value_map.end()) {
      live_out.push_back(mapped->second);
    }
  }
  std::map<MidValueId, std::uint32_t> counts;
  if (!multiplicity.empty()) {
    // Multiplicity is given per graph value but counted per mid-level value. If a parameter stands
    // for 12 entries, every mid-level value carrying that graph value counts 12 times.
    for (const MidValue& value : branch.state.values) {
      if (const auto m = multiplicity.find(value.graph_value); m != multiplicity.end()) counts.emplace(value.id, m->second);
    }
  }
  return estimate::region_peak_memory_with_multiplicity(entry_values, branch.operations, live_out,
                                                        branch.state.values, counts, standard_capacity);
}

estimate::StandardCapacity planning_standard_capacity(const PipelineConfig& config) {
  // A reservation larger than the window leaves a capacity of 0 instead of wrapping to a huge one.
  return {saturating_sub(standard_window, config.standard_reservation), config.exchange_row_percent};
}

MemoryFit memory_test(const MemoryPeaks& p, const PipelineConfig& config) {
  const std::uint64_t reservation = config.standard_reservation;
  // If rounding up to the granule overflows, the maximum stands in, which leaves no free
  // interleaved space and keeps the branch from looking small.
  const std::uint64_t rounded =
      vez_base::checked_round_up(p.interleaved, interleaved_granule).value_or(std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t free_interleaved = saturating_sub(interleaved_window, rounded);
  const std::uint64_t rows = estimate::counted_exchange_rows(p.exchange_rows, config.exchange_row_percent);
  // The measured total holds the exchange rows unadjusted, so they are taken out and the counted
  // rows put in. A total of 1000 with 200 rows counted as 150 becomes 950.
  const std::uint64_t total = saturating_add(saturating_sub(p.total, p.exchange_rows), rows);
  const std::uint64_t free_standard = saturating_sub(standard_window, saturating_add(rows, reservation));
  // The largest standard allocation may lie in whichever area leaves more room. With 300 free in
  // one, 200 in the other and an allocation of 350, it overflows by 50.
  const std::uint64_t contiguous = std::max(free_interleaved, free_standard);
  // Standard storage that the standard window cannot hold at some point lies in the interleaved
  // top, whichever the largest allocation is.
  const std::uint64_t overflow = std::max(saturating_sub(p.maximum_standard_allocation, contiguous),
                                          saturating_sub(p.interleaved_top_demand, free_interleaved));
  // The rows and the rest of the package's support lie in the standard window whatever else does.
  const bool fits = p.interleaved <= interleaved_window &&
                    saturating_add(total, reservation) <= planning_memory_budget(config) && overflow == 0 &&
                    saturating_add(rows, reservation) <= standard_window;
  // The overflow is reported even when another limit also fails, and it can be 0 for a branch that
  // does not fit.
  return MemoryFit{fits, overflow};
}

// Returns the peaks when they fit and leaves storing them to the caller, as the branch is const
// here.
std::optional<MemoryPeaks> measure_branch(const BeamBranch& branch, std::size_t index, const RegionPlanning& region,
                                          Expansion& expansion) {
  const MemoryPeaks peaks = beam_memory_peak(branch, region.entry_values, region.operations, index, region.outputs,
                                             region.graph, region.constraints.multiplicity,
                                             planning_standard_capacity(region.config));
  const MemoryFit fit = memory_test(peaks, region.config);
  if (fit.fits) return peaks;
  // Kept so that, if nothing survives, insufficient_memory can report the smallest attempt.
  expansion.rejected.push_back(peaks);
  if (vez_base::log::enabled(vez_base::log::Level::trace, log_target)) {
    std::optional<OperatorPlan> plan;
    // A branch may have no operations yet, and back() on an empty list would be undefined.
    if (!branch.operations.empty()) plan = branch.operations.back().operator_plan;
    vez_base::log::trace(log_target, "rejected planning branch for memory",
                         {{"operation", region.operations[index].id.value},
                          {"standard", peaks.standard},
                          {"interleaved", peaks.interleaved},
                          {"total", peaks.total},
                          {"exchange_rows", peaks.exchange_rows},
                          {"interleaved_top_demand", peaks.interleaved_top_demand},
                          {"contiguous_overflow", fit.contiguous_overflow},
                          {"plan", vez_base::to_debug(plan)}});
  }
  return std::nullopt;
}

// Adds a finished branch whole to `expanded`, the list that the search reads for repeats, unlike
// the planned entries that are rebuilt later. One that does not fit is dropped after its peaks are
// recorded.
void admit_branch(BeamBranch branch, std::size_t index, const RegionPlanning& region, Expansion& expansion) {
  if (const auto peaks = measure_branch(branch, index, region, expansion)) {
    branch.peaks = *peaks;
    expansion.expanded.push_back(std::move(branch));
  }
}

std::expected<std::vector<BeamBranch>, LoweringError> plan_operations(
    std::span<const graph::Operation> operations, std::span<const ValueId> outputs, const ValueMap& value_map,
    const std::map<ValueId, TensorShape>& shapes, const graph::ComputeGraph& graph, const PipelineConfig& config,
    cost::MemoizedCostModel& cost, const LoweringState& state, const RegionPlanningConstraints& constraints) {
  // Nothing to plan gives one branch with the entry state and no measured peaks, so success still
  // means a non-empty result.
  if (operations.empty()) return std::vector<BeamBranch>{BeamBranch{state, {}, value_map, {}}};

  std::set<ValueId> region_values = pending_values(operations, 0, outputs, graph, constraints);
  std::vector<MidValueId> entry_values;
  // Of all values the region may need, those already mapped are the ones it is entered with; the
  // rest are produced inside it.
  for (ValueId v : region_values) {
    if (const auto mapped = value_map.find(v); mapped != value_map.end()) entry_values.push_back(mapped->second);
  }
  std::map<ValueId, std::uint32_t> use_counts;
  for (const graph::Operation& operation : operations) {
    for (ValueId v : operation_graph_inputs(operation, graph)) ++use_counts[v];
  }
  // Being an output counts as one more use. A value read once and also returned has a count of 2
  // and is not single-use.
  for (ValueId v : outputs) ++use_counts[v];

  const std::uint64_t width = std::max<std::uint64_t>(config.beam_width, 1);
  const RegionPlanning region{operations, outputs, shapes, graph, config, cost, constraints, entry_values};
  std::vector<BeamBranch> beam;
  beam.push_back(BeamBranch{state, {}, value_map, {}});
  // Lives across the operations, so each worker's memo keeps the conversion costs it has already
  // learned.
  std::vector<cost::MemoizedCostModel> worker_costs;

  for (std::size_t i = 0; i < operations.size(); ++i) {
    const graph::Operation& operation = operations[i];
    const bool is_repeat = std::holds_alternative<OperationKind::Repeat>(operation.kind);
    const std::set<std::size_t> follow = follow_set(operation, config);
    // Made anew for each operation, because the key does not say which operation its plans belong
    // to.
    std::map<PlanCacheKey, CachedPlans> cache;
    std::uint64_t generated = 0;
    std::uint64_t hits = 0;
    // The current operation's reads are excluded, so a deferred output that only it could claim
    // becomes chargeable now.
    const std::set<ValueId> pending = pending_values(operations, i + 1, outputs, graph, constraints);
    Expansion expansion;
    std::vector<BranchPlans> plans;
    if (is_repeat) {
      for (const BeamBranch& branch : beam) {
        if (auto expanded = lower_repeat(operation, branch, i, region, expansion); !expanded) {
          return std::unexpected(std::move(expanded.error()));
        }
      }
    } else {
      plans.reserve(beam.size());
      for (const BeamBranch& branch : beam) {
        // The plans of all branches are gathered before any expansion starts, so the workers only
        // read the cache.
        auto found = branch_plans(operation, branch, region, follow, use_counts, cache, generated, hits);
        if (!found) return std::unexpected(std::move(found.error()));
        plans.push_back(std::move(*found));
      }
      expand_branches(operation, beam, plans, i, region, false, pending, worker_costs, expansion);
      // Plans dropped for their own memory alone are priced on the branches too, so that an
      // operation no tile can hold fails as short of memory, with the peaks it would need.
      if (!expansion.applied) {
        // This pass may set applied, which turns the failure below from a missing candidate into a
        // lack of memory.
        expand_branches(operation, beam, plans, i, region, true, pending, worker_costs, expansion);
      }
    }
    if (expansion.expanded.empty() && expansion.planned.empty()) {
      if (!expansion.applied) return std::unexpected(no_candidate(operation.id, plans, std::move(expansion.refusal)));
      return std::unexpected(insufficient_memory(operation.id, expansion.rejected, config));
    }

    // Taken now because the selection moves the lists away.
    const std::size_t accepted = is_repeat ? expansion.expanded.size() : expansion.planned.size();
    BeamSelection selection;
    if (is_repeat) {
      selection = retain_pareto_beam(std::move(expansion.expanded), pending, constraints, cost, width);
    } else {
      // Survivors are rebuilt from the current beam, so the beam can be replaced only after this
      // returns.
      selection = retain_planned_beam(operation, beam, plans, std::move(expansion.planned), cost, width);
    }
    beam = std::move(selection.beam);
    if (vez_base::log::enabled(vez_base::log::Level::debug, log_target)) {
      vez_base::log::debug(log_target, "retained planning beam",
                         {{"operation", operation.id.value},
                          {"retained", beam.size()},
                          {"expanded", accepted},
                          {"pareto_dominated", selection.pareto_dominated},
                          {"equivalent", selection.equivalent},
                          {"diversity_representatives", selection.diversity_representatives},
                          {"best_cycles", deferred_aware_branch_score(beam.front(), pending)},
                          {"generated_plan_sets", generated},
                          {"plan_cache_hits", hits}});
    }
  }

  std::vector<std::pair<std::uint64_t, std::size_t>> scores;
  scores.reserve(beam.size());
  // The beam was ordered while some deferred outputs could still be claimed. Charging them now can
  // change the order, and the position in each pair settles ties in favour of the earlier branch.
  for (std::size_t k = 0; k < beam.size(); ++k) scores.emplace_back(final_branch_score(beam[k], constraints, cost), k);
  std::stable_sort(scores.begin(), scores.end());
  std::vector<BeamBranch> ranked;
  ranked.reserve(beam.size());
  for (const auto& [score, k] : scores) {
    // Has to follow the scoring. A split with an estimate of 0 and 500 unfused cycles is raised to
    // 500 here, and scoring it afterwards would add another 500.
    restore_unclaimed_deferred_costs(beam[k].operations);
    ranked.push_back(std::move(beam[k]));
  }
  return ranked;
}

// The caller's value map and state are replaced only on success; after an error both are as they
// were.
std::expected<std::vector<MidOperation>, LoweringError> lower_operations(
    std::span<const graph::Operation> operations, std::span<const ValueId> outputs, ValueMap& value_map,
    const std::map<ValueId, TensorShape>& shapes, const graph::ComputeGraph& graph, const PipelineConfig& config,
    cost::MemoizedCostModel& cost, LoweringState& state, const RegionPlanningConstraints& constraints) {
  auto ranked = plan_operations(operations, outputs, value_map, shapes, graph, config, cost, state, constraints);
  if (!ranked) return std::unexpected(std::move(ranked.error()));
  // A successful search returns at least one branch, ordered by final score, so the front exists
  // and is the cheapest.
  BeamBranch& chosen = ranked->front();
  value_map = std::move(chosen.value_map);
  state = std::move(chosen.state);
  return std::move(chosen.operations);
}

}  // namespace vez_codegen::mid
