/*
 * Scores partial plans by cycles, groups them by what later planning can observe, and thins each
 * group before cutting to the beam width. rank_branch reduces a branch to a key, a score and its
 * peaks. select_pareto_beam works on those alone and answers with positions, so a caller can rank
 * expansions it has not kept, while retain_pareto_beam joins the two steps for callers that hold
 * whole branches. Deferred outputs run through all of it: their extra cycles are withheld while a
 * later reader may claim them. At the end final_branch_score has to run before
 * restore_unclaimed_deferred_costs.
 */
#include "vez_codegen/mid/beam_ranking.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "vez_base/checked.hpp"

namespace vez_codegen::mid {
namespace {

using vez_base::saturating_add;

using Figures = std::array<std::uint64_t, 7>;

// The index is left out, so two branches with the same costs compare equal wherever they stood in
// the expansion order.
Figures figures(const RankedBeamBranch& r) {
  return {r.score, r.standard, r.interleaved, r.total, r.maximum_standard_allocation, r.standard_contiguous_overflow,
          r.exchange_rows};
}

// Every figure at most the other's and at least one smaller.
bool dominates(const Figures& a, const Figures& b) {
  // Equal arrays give false in both directions, which is why the selection tests equality
  // separately. With score and standard bytes of (10, 200) against (20, 100), neither dominates.
  bool smaller = false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k] > b[k]) return false;
    smaller = smaller || a[k] < b[k];
  }
  return smaller;
}

// The pointer leads into the operation itself and lasts only as long as that operation stays in
// place. An operation without results yields null, so callers may read results[0] after a non-null
// answer.
const DeferredOutputPlan* deferred_output_of(const MidOperation& operation) {
  if (!operation.operator_plan || !operation.operator_plan->deferred_output || operation.results.empty()) {
    return nullptr;
  }
  return &*operation.operator_plan->deferred_output;
}

// Numbers storage origins by first appearance within one future state.
class OriginClasses {
 public:
  std::uint32_t of(MidValueId origin) {
    // The size is taken before the insertion, so the first origin gets 0 and the next new one 1;
    // an origin seen before keeps its number.
    auto [it, inserted] = classes_.try_emplace(origin, static_cast<std::uint32_t>(classes_.size()));
    return it->second;
  }

 private:
  std::map<MidValueId, std::uint32_t> classes_;
};

// Comparing future states field by field as a map key keeps bucketing n log n.
struct FutureStateLess {
  bool operator()(const FutureBeamState& a, const FutureBeamState& b) const {
    // Each key must list every field that operator== compares. With one left out, two unequal
    // states would order as equivalent and fall into the same bucket.
    auto value_key = [](const FutureValueState& v) {
      return std::tie(v.tensor_type, v.graph_value, v.multiplicity, v.origin_class, v.automatic, v.parameter);
    };
    auto deferred_key = [](const FutureDeferredState& d) {
      return std::tie(d.source_type, d.unfused_cycles, d.graph_value, d.source_origin_class, d.parts,
                      d.source_automatic, d.source_parameter, d.claimed);
    };
    auto by = [](auto key) { return [key](const auto& x, const auto& y) { return key(x) < key(y); }; };
    if (a.values != b.values) {
      return std::lexicographical_compare(a.values.begin(), a.values.end(), b.values.begin(), b.values.end(),
                                          by(value_key));
    }
    if (a.deferred != b.deferred) {
      return std::lexicographical_compare(a.deferred.begin(), a.deferred.end(), b.deferred.begin(), b.deferred.end(),
                                          by(deferred_key));
    }
    return a.format_pairs < b.format_pairs;
  }
};

}  // namespace

// Collects producers over the whole list, so a claim counts wherever its reader stands. Operations
// without a plan and empty input slots claim nothing.
std::set<MidValueId> deferred_claims(const std::vector<MidOperation>& operations) {
  std::set<MidValueId> claims;
  for (const MidOperation& operation : operations) {
    if (!operation.operator_plan) continue;
    for (const auto& input : operation.operator_plan->deferred_inputs) {
      if (input) claims.insert(input->producer);
    }
  }
  return claims;
}

// Sums the estimates and adds unfused_cycles for an unclaimed deferred output whose graph value is
// no longer pending. With 5 cycles elsewhere, a split estimated at 0 and 500 unfused cycles, the
// score is 5 while the split is pending and 505 afterwards. Saturation keeps a huge sum from
// wrapping round to a cheap one.
std::uint64_t deferred_aware_branch_score(const BeamBranch& branch, const std::set<graph::ValueId>& pending) {
  const std::set<MidValueId> claims = deferred_claims(branch.operations);
  std::uint64_t total = 0;
  for (const MidOperation& operation : branch.operations) {
    std::uint64_t extra = 0;
    if (const DeferredOutputPlan* deferred = deferred_output_of(operation);
        deferred && !claims.contains(operation.results[0])) {
      // A later operation may still read the view and claim it.
      const bool still_claimable =
          !pending.empty() && pending.contains(branch.state.values.at(operation.results[0].value).graph_value);
      if (!still_claimable) extra = deferred->unfused_cycles;
    }
    total = saturating_add(saturating_add(total, operation.estimated_cycles), extra);
  }
  return total;
}

// Builds the bucket key. The pending set is sorted by graph value, so two branches list their
// values in the same order and the comparison by position is meaningful.
FutureBeamState future_beam_state(const BeamBranch& branch, const std::set<graph::ValueId>& pending,
                                  const RegionPlanningConstraints& constraints) {
  const std::set<MidValueId> claims = deferred_claims(branch.operations);
  const LoweringState& state = branch.state;
  OriginClasses classes;
  FutureBeamState future;

  struct Note {
    graph::ValueId graph_value;
    MidValueId value;
    MidValueId source;
    std::uint64_t unfused_cycles;
    std::uint32_t parts;
  };
  // Deferred sources are set aside until each pending value has its origin class. Numbering them
  // during the first pass would mix both kinds in the sequence of classes.
  std::vector<Note> notes;
  for (graph::ValueId v : pending) {
    const auto mapped = branch.value_map.find(v);
    if (mapped == branch.value_map.end()) continue;
    const MidValueId m = mapped->second;
    const MidValue& x = state.values.at(m.value);
    const auto multiplicity = constraints.multiplicity.find(v);
    future.values.push_back(FutureValueState{x.tensor_type, v,
                                             multiplicity == constraints.multiplicity.end() ? 1 : multiplicity->second,
                                             classes.of(x.origin), state.automatic_inputs.contains(m),
                                             state.parameter_values.contains(m)});
    // Searching from the back finds the latest operation whose first result is this value. Values
    // present at region entry have no producer in the list and get no deferred entry.
    const auto producer = std::find_if(branch.operations.rbegin(), branch.operations.rend(), [&](const MidOperation& op) {
      return !op.results.empty() && op.results[0] == m;
    });
    if (producer == branch.operations.rend()) continue;
    const DeferredOutputPlan* deferred = deferred_output_of(*producer);
    if (!deferred || deferred->source_input >= producer->inputs.size()) continue;
    // std::get throws for another kind of transform, so adding one means extending this step and
    // the part count it feeds.
    const auto& split = std::get<DeferredTransform::SplitLastAxisIntoLeading>(deferred->transform);
    notes.push_back(Note{v, m, producer->inputs[deferred->source_input], deferred->unfused_cycles, split.parts});
  }
  // A source stored with a pending value takes that value's class, which records the sharing; a
  // source with a new origin takes the next free number.
  for (const Note& note : notes) {
    const MidValue& y = state.values.at(note.source.value);
    future.deferred.push_back(FutureDeferredState{y.tensor_type, note.unfused_cycles, note.graph_value,
                                                  classes.of(y.origin), note.parts,
                                                  state.automatic_inputs.contains(note.source),
                                                  state.parameter_values.contains(note.source),
                                                  claims.contains(note.value)});
  }
  for (const auto& [a, b] : constraints.equal_formats) {
    const auto va = branch.value_map.find(a);
    const auto vb = branch.value_map.find(b);
    // A pair with an unmapped side counts as unequal, and the short circuit keeps the lookups away
    // from an end iterator.
    const bool equal = va != branch.value_map.end() && vb != branch.value_map.end() &&
                       state.values.at(va->second.value).tensor_type.format ==
                           state.values.at(vb->second.value).tensor_type.format;
    future.format_pairs.emplace_back(a, b, equal);
  }
  return future;
}

// The peaks are copied from the branch as they stand, so they must be measured before this call.
// The score also carries the cost of bringing the equal_formats pairs together.
BranchRanking rank_branch(const BeamBranch& branch, const std::set<graph::ValueId>& pending,
                          const RegionPlanningConstraints& constraints, cost::MemoizedCostModel& cost) {
  return BranchRanking{
      future_beam_state(branch, pending, constraints),
      saturating_add(deferred_aware_branch_score(branch, pending),
                     format_equality_cost(constraints.equal_formats, branch.value_map, branch.state.values, cost)),
      branch.peaks};
}

// Thins each bucket to its front, then spends the width on the cheapest survivor, one
// representative per memory figure, and the next cheapest. A width of 0 acts as 1, and no rankings
// give no positions.
RankedSelection select_pareto_beam(std::vector<BranchRanking> rankings, std::uint64_t width) {
  const std::uint64_t w = std::max<std::uint64_t>(width, 1);
  RankedSelection selection;

  std::map<FutureBeamState, std::vector<RankedBeamBranch>, FutureStateLess> buckets;
  for (std::size_t k = 0; k < rankings.size(); ++k) {
    const MemoryPeaks& p = rankings[k].peaks;
    // Only the key is moved out, so the peaks and score of the same ranking are still readable
    // here.
    buckets[std::move(rankings[k].key)].push_back(RankedBeamBranch{rankings[k].score, p.standard, p.interleaved,
                                                                   p.total, p.maximum_standard_allocation,
                                                                   p.standard_contiguous_overflow, p.exchange_rows,
                                                                   k});
  }

  std::vector<RankedBeamBranch> survivors;
  for (auto& [key, bucket] : buckets) {
    std::vector<RankedBeamBranch> front;
    // No member of the front dominates another, and no two have equal figures. Each candidate is
    // tested against that front in expansion order, so the first of several equals stays.
    for (RankedBeamBranch& candidate : bucket) {
      const Figures c = figures(candidate);
      if (std::any_of(front.begin(), front.end(), [&](const RankedBeamBranch& f) { return figures(f) == c; })) {
        ++selection.equivalent;
        continue;
      }
      if (std::any_of(front.begin(), front.end(), [&](const RankedBeamBranch& f) { return dominates(figures(f), c); })) {
        ++selection.pareto_dominated;
        continue;
      }
      // Domination is transitive, so a candidate that removes members here cannot be dominated by
      // one that remains. After (10, 200) and (20, 100), a candidate (5, 50) removes both and adds
      // 2 to the count.
      selection.pareto_dominated +=
          std::erase_if(front, [&](const RankedBeamBranch& f) { return dominates(c, figures(f)); });
      front.push_back(std::move(candidate));
    }
    std::move(front.begin(), front.end(), std::back_inserter(survivors));
  }
  // Breaking ties by index makes the result independent of bucket order and of std::sort being
  // unstable.
  std::sort(survivors.begin(), survivors.end(), [](const RankedBeamBranch& a, const RankedBeamBranch& b) {
    return std::tie(a.score, a.index) < std::tie(b.score, b.index);
  });

  std::vector<bool> selected(survivors.size(), survivors.size() <= w);
  if (survivors.size() > w) {
    std::uint64_t count = 1;
    // More survivors than w, which is at least 1, means that position 0 exists; it is the
    // cheapest.
    selected[0] = true;
    // The order of this list is a priority, because a narrow beam runs out of places before the
    // later figures are reached. A width of 3 leaves room for the standard and interleaved
    // representatives only.
    constexpr std::uint64_t RankedBeamBranch::*memory_figures[] = {
        &RankedBeamBranch::standard,     &RankedBeamBranch::interleaved,
        &RankedBeamBranch::total,        &RankedBeamBranch::maximum_standard_allocation,
        &RankedBeamBranch::standard_contiguous_overflow, &RankedBeamBranch::exchange_rows};
    for (auto figure : memory_figures) {
      if (count == w) break;
      // Survivors are in (score, position) order, so the first minimum of the figure wins ties.
      std::size_t best = 0;
      for (std::size_t p = 1; p < survivors.size(); ++p) {
        if (survivors[p].*figure < survivors[best].*figure) best = p;
      }
      // A branch already chosen takes no second place, which leaves room for a later figure or for
      // the fill by score.
      if (!selected[best]) {
        selected[best] = true;
        ++count;
        ++selection.diversity_representatives;
      }
    }
    for (std::size_t p = 0; p < survivors.size() && count < w; ++p) {
      if (!selected[p]) {
        selected[p] = true;
        ++count;
      }
    }
  }
  // Walking the survivors again restores ascending score, whatever order they were selected in.
  for (std::size_t p = 0; p < survivors.size(); ++p) {
    if (selected[p]) selection.positions.push_back(survivors[p].index);
  }
  return selection;
}

BeamSelection retain_pareto_beam(std::vector<BeamBranch> expanded, const std::set<graph::ValueId>& pending,
                                 const RegionPlanningConstraints& constraints, cost::MemoizedCostModel& cost,
                                 std::uint64_t width) {
  std::vector<BranchRanking> rankings;
  rankings.reserve(expanded.size());
  for (const BeamBranch& branch : expanded) rankings.push_back(rank_branch(branch, pending, constraints, cost));
  RankedSelection ranked = select_pareto_beam(std::move(rankings), width);
  BeamSelection selection{{}, ranked.pareto_dominated, ranked.equivalent, ranked.diversity_representatives};
  // The positions are distinct, so no branch is moved from twice.
  for (std::size_t k : ranked.positions) selection.beam.push_back(std::move(expanded[k]));
  return selection;
}

// Claims are gathered before the estimates change. A claimed output keeps its estimate, and a
// second call changes nothing.
void restore_unclaimed_deferred_costs(std::vector<MidOperation>& operations) {
  const std::set<MidValueId> claims = deferred_claims(operations);
  for (MidOperation& operation : operations) {
    if (const DeferredOutputPlan* deferred = deferred_output_of(operation);
        deferred && !claims.contains(operation.results[0])) {
      operation.estimated_cycles = deferred->unfused_cycles;
    }
  }
}

std::uint64_t final_branch_score(const BeamBranch& branch, const RegionPlanningConstraints& constraints,
                                 cost::MemoizedCostModel& cost) {
  // With nothing pending, no output counts as still claimable.
  return saturating_add(deferred_aware_branch_score(branch, {}),
                        format_equality_cost(constraints.equal_formats, branch.value_map, branch.state.values, cost));
}

}  // namespace vez_codegen::mid
