#include "vez_codegen/mid/beam_ranking.hpp"

#include <gtest/gtest.h>

#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/mid/planner_testing.hpp"

namespace vez_codegen::mid {
namespace {

using graph::ValueId;
using namespace testing;

// A branch holding graph value 0 in `type`, with one operation of `score` cycles.
BeamBranch branch(std::uint64_t score, MemoryPeaks peaks, TensorType held = type({64}, whole())) {
  BeamBranch b;
  b.state.values.push_back(MidValue{std::move(held), MidValueId{0}, ValueId{0}, MidValueId{0}});
  b.value_map[ValueId{0}] = MidValueId{0};
  MidOperation op;
  op.estimated_cycles = score;
  b.operations.push_back(std::move(op));
  b.peaks = peaks;
  return b;
}

MemoryPeaks standard(std::uint64_t bytes) { return MemoryPeaks{bytes, 0, bytes, 0, 0, 0}; }

struct Selected {
  std::vector<std::uint64_t> scores;
  std::uint64_t dominated, equivalent, diversity;
};

Selected select(std::vector<BeamBranch> expanded, std::uint64_t width, const std::set<ValueId>& pending = {}) {
  cost::Vez21CostModel model;
  cost::MemoizedCostModel cost(model, 8);
  BeamSelection s = retain_pareto_beam(std::move(expanded), pending, {}, cost, width);
  Selected out{{}, s.pareto_dominated, s.equivalent, s.diversity_representatives};
  for (const BeamBranch& b : s.beam) out.scores.push_back(b.operations.at(0).estimated_cycles);
  return out;
}

TEST(ParetoSelection, EquivalentAndDominatedBranches) {
  // equal figures and equal future state: the first one stays
  Selected same = select({branch(10, standard(100)), branch(10, standard(100))}, 8);
  EXPECT_EQ(same.scores, std::vector<std::uint64_t>{10});
  EXPECT_EQ(same.equivalent, 1u);

  // the same figures with different future states compete in different buckets
  const std::set<ValueId> pending{ValueId{0}};
  Selected apart = select({branch(10, standard(100)), branch(10, standard(100), type({64}, rows(1)))}, 8, pending);
  EXPECT_EQ(apart.scores.size(), 2u);
  EXPECT_EQ(apart.equivalent, 0u);

  // cheaper but larger stays beside dearer but smaller; worse in one figure only is dominated
  MemoryPeaks worse_overflow = standard(100);
  worse_overflow.standard_contiguous_overflow = 1;
  Selected front = select({branch(10, standard(200)), branch(20, standard(100)), branch(20, worse_overflow)}, 8);
  EXPECT_EQ(front.scores, (std::vector<std::uint64_t>{10, 20}));
  EXPECT_EQ(front.dominated, 1u);

  // a later branch better than two front members removes both
  Selected sweep = select({branch(10, standard(200)), branch(20, standard(100)), branch(5, standard(50))}, 8);
  EXPECT_EQ(sweep.scores, std::vector<std::uint64_t>{5});
  EXPECT_EQ(sweep.dominated, 2u);
}

TEST(ParetoSelection, BeamWidthKeepsTheCheapestAndTheBestPerMemoryFigure) {
  // five branches none of which dominates another: score rises as the memory figures fall
  auto five = [] {
    std::vector<BeamBranch> list;
    list.push_back(branch(10, MemoryPeaks{500, 500, 900, 0, 0, 0}));
    list.push_back(branch(20, MemoryPeaks{400, 300, 800, 0, 0, 0}));
    list.push_back(branch(30, MemoryPeaks{100, 400, 700, 0, 0, 0}));  // least standard
    list.push_back(branch(40, MemoryPeaks{300, 100, 600, 0, 0, 0}));  // least interleaved
    list.push_back(branch(40, MemoryPeaks{200, 200, 500, 0, 0, 0}));  // least total, same score, later
    return list;
  };
  Selected one = select(five(), 1);
  EXPECT_EQ(one.scores, std::vector<std::uint64_t>{10});
  EXPECT_EQ(one.diversity, 0u);
  Selected zero = select(five(), 0);  // width 0 keeps one branch
  EXPECT_EQ(zero.scores, std::vector<std::uint64_t>{10});

  Selected three = select(five(), 3);
  EXPECT_EQ(three.scores, (std::vector<std::uint64_t>{10, 30, 40}));
  EXPECT_EQ(three.diversity, 2u);

  Selected four = select(five(), 4);  // standard, interleaved and total representatives
  EXPECT_EQ(four.scores, (std::vector<std::uint64_t>{10, 30, 40, 40}));
  EXPECT_EQ(four.diversity, 3u);

  // when a figure's best is already in, the set fills up by score
  std::vector<BeamBranch> overlapping;
  overlapping.push_back(branch(10, MemoryPeaks{100, 100, 900, 0, 0, 0}));
  overlapping.push_back(branch(20, MemoryPeaks{200, 200, 800, 0, 0, 0}));
  overlapping.push_back(branch(30, MemoryPeaks{300, 300, 100, 10, 0, 0}));  // more exchange rows than the last
  overlapping.push_back(branch(40, MemoryPeaks{400, 400, 700, 0, 0, 0}));
  Selected filled = select(std::move(overlapping), 3);
  EXPECT_EQ(filled.scores, (std::vector<std::uint64_t>{10, 20, 30}));
  EXPECT_EQ(filled.diversity, 1u);
}

// Graph value 0 (MidValueId 0) split into graph value 1 (MidValueId 1) at `unfused` cycles.
BeamBranch split_branch(std::uint64_t unfused, bool claimed) {
  BeamBranch b = branch(5, {});
  b.state.values.push_back(MidValue{type({16, 4, 4}, whole()), MidValueId{1}, ValueId{1}, MidValueId{1}});
  b.value_map[ValueId{1}] = MidValueId{1};
  MidOperation split;
  split.inputs = {MidValueId{0}};
  split.results = {MidValueId{1}};
  split.operator_plan = OperatorPlan{MidOperator::SplitHeads{{16}}, OperatorDispatch::SplitHeads{}, {}, {},
                                     DeferredOutputPlan{0, DeferredTransform::SplitLastAxisIntoLeading{16}, unfused},
                                     {std::nullopt}};
  b.operations.push_back(std::move(split));
  if (claimed) {
    MidOperation consumer;
    consumer.inputs = {MidValueId{1}};
    consumer.estimated_cycles = 7;
    consumer.operator_plan = OperatorPlan{};
    consumer.operator_plan->deferred_inputs = {
        DeferredInputPlan{MidValueId{1}, MidValueId{0}, DeferredTransform::SplitLastAxisIntoLeading{16}}};
    b.operations.push_back(std::move(consumer));
  }
  return b;
}

TEST(BranchScore, UnclaimedDeferredOutputsAreChargedOnceNothingCanClaimThem) {
  const BeamBranch open = split_branch(500, false);
  EXPECT_EQ(deferred_aware_branch_score(open, {ValueId{1}}), 5u);  // a later operation still reads it
  EXPECT_EQ(deferred_aware_branch_score(open, {ValueId{0}}), 505u);
  EXPECT_EQ(deferred_aware_branch_score(open, {}), 505u);
  EXPECT_EQ(deferred_aware_branch_score(split_branch(500, true), {}), 12u);
  EXPECT_EQ(deferred_claims(split_branch(500, true).operations), std::set<MidValueId>{MidValueId{1}});

  BeamBranch chosen = open;
  restore_unclaimed_deferred_costs(chosen.operations);
  EXPECT_EQ(chosen.operations[1].estimated_cycles, 500u);
  BeamBranch claimed = split_branch(500, true);
  restore_unclaimed_deferred_costs(claimed.operations);
  EXPECT_EQ(claimed.operations[1].estimated_cycles, 0u);
}

TEST(FutureState, OriginClassesIgnoreValueNumbering) {
  // graph values 0 and 1 share one storage origin, at ids 0/1 in one branch and 3/2 in the other
  auto with_ids = [](std::uint32_t a, std::uint32_t b) {
    BeamBranch br;
    br.state.values.resize(4);
    for (std::uint32_t i = 0; i < 4; ++i) {
      br.state.values[i] = MidValue{type({8}, whole()), MidValueId{i}, ValueId{9}, MidValueId{i}};
    }
    br.state.values[a].graph_value = ValueId{0};
    br.state.values[b].graph_value = ValueId{1};
    br.state.values[b].origin = MidValueId{a};
    br.value_map = {{ValueId{0}, MidValueId{a}}, {ValueId{1}, MidValueId{b}}};
    return br;
  };
  const std::set<ValueId> pending{ValueId{0}, ValueId{1}};
  EXPECT_EQ(future_beam_state(with_ids(0, 1), pending, {}), future_beam_state(with_ids(3, 2), pending, {}));
  BeamBranch unshared = with_ids(3, 2);
  unshared.state.values[2].origin = MidValueId{2};
  EXPECT_NE(future_beam_state(with_ids(0, 1), pending, {}), future_beam_state(unshared, pending, {}));
}

}  // namespace
}  // namespace vez_codegen::mid
