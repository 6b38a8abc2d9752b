/*
 * Pins down which plans an operation gets, what they require and when they are refused. Tests
 * build an operation, its input types and a pipeline config, call plans or plan_set, and compare
 * layouts, dispatch, precision or the refusal text. Clearing the config's candidates isolates the
 * built-in plans, while the candidate tests start from one Gelu candidate that passes and spoil
 * one requirement at a time. Layout sourcing and the memory check are called directly, outside the
 * full planning path. No state is shared between tests, so they can run in any order.
 */
#include "vez_codegen/mid/plans.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vez_base/debug.hpp"
#include "vez_codegen/mid/planner_testing.hpp"

namespace vez_codegen::mid {
namespace {

using graph::OperationKind;
using graph::ValueId;
using namespace testing;

// With the candidate list empty, whatever plans returns is built in, which lets the tests below
// assert exact counts.
PipelineConfig without_candidates(std::uint16_t tiles) {
  PipelineConfig config = PipelineConfig::new_(tiles);
  config.candidates.clear();
  return config;
}

TEST(Plans, SplitHeadsPlansTargetTheAttentionLayouts) {
  // Splitting by 16 turns the last axis of 1024 into 16 heads of 1024 / 16 = 64, hence the output
  // of {16, 100, 64}.
  const auto split = operation(OperationKind::SplitHeads{{16}}, {ValueId{0}}, ValueId{1});
  const TensorType input = type({1, 100, 1024}, whole());
  const TensorShape output{{16, 100, 64}};
  const std::vector<Plan> list = plans(split, std::span(&input, 1), {false}, output, without_candidates(1472));

  // 1472 / 16 = 92 query groups over 100 rows; ceil(100 / 64) = 2 key blocks
  const std::vector<Layout> expected{Layout::attention_query(16, 92),
                                     Layout::attention_key_value(AmpOrder::TransposedRight, 16, 2),
                                     Layout::attention_key_value(AmpOrder::RightBlocked(64), 16, 2)};
  // Stops the test on a different count, since the loop indexes expected by positions in list.
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].requirements.output.format.layout, expected[i]);
    // The input is required in the format it already has, so a split asks for no conversion
    // beforehand; the target layout appears on the output alone.
    EXPECT_EQ(list[i].requirements.inputs.at(0).format, input.format);
    EXPECT_EQ(list[i].dispatch, OperatorDispatch{OperatorDispatch::SplitHeads{}});
    // The three plans differ in output layout but carry the same deferred transform, which splits
    // the last axis by the same 16 as the operation.
    EXPECT_EQ(list[i].deferred_output,
              (DeferredOutputPlan{0, DeferredTransform::SplitLastAxisIntoLeading{16}, 0}));
  }
  // 16 heads times 2 key blocks take 32 tiles.
  EXPECT_EQ(expected[1].tiling.tile_count, 32);

  // the built-in plans come first when candidates are tried too
  const std::vector<Plan> with_candidates =
      plans(split, std::span(&input, 1), {false}, output, PipelineConfig::new_(1472));
  // std::equal reads as many plans from the second list as the first one holds, so a list shorter
  // than three must stop the test here.
  ASSERT_GE(with_candidates.size(), 3u);
  EXPECT_TRUE(std::equal(list.begin(), list.end(), with_candidates.begin()));

  // more streams than tiles leave no tile group for a head
  const TensorType wide = type({2000, 10, 8}, whole());
  // 1472 / 2000 rounds down to 0 tiles for each stream, and the result is an empty list rather
  // than an error.
  EXPECT_TRUE(plans(operation(OperationKind::SplitHeads{{1}}, {ValueId{0}}, ValueId{1}), std::span(&wide, 1), {false},
                    TensorShape{{2000, 10, 8}}, without_candidates(1472))
                  .empty());
}

// Each shape is written as heads, rows, width. Key and value agree in rows in the cases below, but
// the value's width may differ, as 12 against 16.
struct AttentionShapes {
  Dims query, key, value;
};

// Spreads the three inputs by rows over all the config's tiles and derives the output shape: heads
// and rows from the query, width from the value. Shapes {4, 17, 16} and {4, 19, 12} thus give {4,
// 17, 12}.
std::vector<Plan> attention_plans(const AttentionShapes& s, const PipelineConfig& config, bool causal = false) {
  const std::vector<TensorType> inputs{type(s.query, rows(config.tile_count)), type(s.key, rows(config.tile_count)),
                                       type(s.value, rows(config.tile_count))};
  OperationKind::FlashAttention kind;
  kind.options.causal = causal;
  const auto op = operation(kind, {ValueId{0}, ValueId{1}, ValueId{2}}, ValueId{3});
  return plans(op, inputs, {false, false, false}, TensorShape{{s.query[0], s.query[1], s.value[2]}}, config);
}

TEST(Plans, BlockedAttention) {
  // 1472 / 4 leaves 368 tiles per head, more than the 17 query rows, so the row count is what
  // limits the query groups.
  const std::vector<Plan> smoke = attention_plans({{4, 17, 16}, {4, 19, 16}, {4, 19, 12}}, without_candidates(1472));
  ASSERT_EQ(smoke.size(), 1u);
  const auto& dispatch = std::get<OperatorDispatch::BlockedAttention>(smoke[0].dispatch);
  EXPECT_EQ(dispatch.query_block_rows, 1u);  // 17 query groups for 17 rows
  // The block keeps its full 64 rows although there are 19 key rows; ceil(19 / 64) = 1 block is
  // the last argument of the key-value layout below.
  EXPECT_EQ(dispatch.key_block_rows, 64u);
  EXPECT_EQ(dispatch.padded_query_dimension, 16u);
  // The value width of 12 is padded to 16, while the query width is 16 already.
  EXPECT_EQ(dispatch.padded_value_dimension, 16u);
  EXPECT_EQ(smoke[0].requirements.inputs[0].format.layout, Layout::attention_query(4, 17));
  EXPECT_EQ(smoke[0].requirements.inputs[2].format.layout,
            Layout::attention_key_value(AmpOrder::RightBlocked(64), 4, 1));
  EXPECT_EQ(smoke[0].requirements.output.format, (TensorFormat{Precision::F32, Layout::attention_output(4, 17)}));
  EXPECT_EQ(smoke[0].operator_, (MidOperator{MidOperator::FlashAttention{{}, AccumulationPrecision::F32}}));

  // no key rows, or more key tiles than the card has: no plan at all, candidates included
  EXPECT_TRUE(attention_plans({{4, 17, 16}, {4, 0, 16}, {4, 0, 12}}, PipelineConfig::new_(1472)).empty());
  // 200 key rows make ceil(200 / 64) = 4 blocks, and 4 heads times 4 blocks need 16 tiles where
  // the config has 8.
  EXPECT_TRUE(attention_plans({{4, 17, 16}, {4, 200, 16}, {4, 200, 12}}, PipelineConfig::new_(8)).empty());
  // a causal attention has no blocked plan
  EXPECT_TRUE(attention_plans({{4, 17, 16}, {4, 19, 16}, {4, 19, 12}}, without_candidates(1472), true).empty());
}

// An attention with more key tiles than the plan has gets no plan, and the refusal says what the
// operator needs and how many tiles that is.
TEST(Plans, AttentionThatNeedsMoreTilesSaysHowMany) {
  struct Case {
    AttentionShapes shapes;
    std::uint16_t tiles;
    const char* refusal;
  };
  // 129 key rows are one more than two full blocks hold: with 128 the need would be 6 x 2 = 12
  // tiles, which 16 could supply. The case without key rows has tiles to spare, so it must be
  // refused with its own text and not with a tile count.
  for (const Case& c : {
           Case{{{16, 729, 72}, {16, 729, 72}, {16, 729, 72}}, 64,
                "attention needs a tile for each 64-row key block of each head: 16 heads of 729 key rows take 16 x 12 "
                "= 192 tiles, more than the 64 planned"},
           Case{{{6, 10, 16}, {6, 129, 16}, {6, 129, 16}}, 16,
                "attention needs a tile for each 64-row key block of each head: 6 heads of 129 key rows take 6 x 3 = 18 "
                "tiles, more than the 16 planned"},
           Case{{{4, 17, 16}, {4, 0, 16}, {4, 0, 12}}, 64, "attention has no key rows"},
       }) {
    const std::vector<TensorType> inputs{type(c.shapes.query, rows(c.tiles)), type(c.shapes.key, rows(c.tiles)),
                                         type(c.shapes.value, rows(c.tiles))};
    const auto op = operation(OperationKind::FlashAttention{}, {ValueId{0}, ValueId{1}, ValueId{2}}, ValueId{3});
    // plan_set is used because plans returns a bare list without the refusal. The default
    // candidates stay in, which shows that none of them steps in for the blocked plan.
    const PlanSet set = plan_set(op, inputs, {false, false, false},
                                 TensorShape{{c.shapes.query[0], c.shapes.query[1], c.shapes.value[2]}},
                                 PipelineConfig::new_(c.tiles));
    EXPECT_TRUE(set.plans.empty());
    EXPECT_EQ(set.refusal, c.refusal);
  }
}

// The blocked kernels scale by 1/sqrt(d): attention at any other scale is planned on the
// whole-attention kernel at its own scale, and a scale equal to 1/sqrt(d) keeps the blocked plan.
TEST(Plans, AttentionAtAnotherScaleTakesTheKernelThatHonoursIt) {
  // The width of 16 makes 1/sqrt(d) = 0.25, which none of the three scales equals. One key block
  // for each of 4 heads fits in 8 tiles, so the scale alone rules the blocked plan out.
  const std::vector<TensorType> inputs(3, type({4, 64, 16}, rows(8)));
  for (const float scale : {0.5f, 1.0f, 0.2f}) {
    OperationKind::FlashAttention kind;
    kind.options.scale = graph::AttentionScale::value(scale);
    const auto op = operation(kind, {ValueId{0}, ValueId{1}, ValueId{2}}, ValueId{3});
    const std::vector<Plan> list = plans(op, inputs, {false, false, false}, TensorShape{{4, 64, 16}},
                                         PipelineConfig::new_(8));
    // An empty list would let the loop below pass without checking a plan.
    ASSERT_FALSE(list.empty()) << scale;
    for (const Plan& plan : list) {
      EXPECT_FALSE(std::holds_alternative<OperatorDispatch::BlockedAttention>(plan.dispatch)) << scale;
      const auto& pointwise = std::get<OperatorDispatch::Pointwise>(plan.dispatch);
      // The options are held both in the kernel spec and in the operator; a scale lost from either
      // would make the two disagree about what is computed.
      EXPECT_EQ(std::get<TileKernelSpec::FlashAttention>(pointwise.kernel).options, kind.options);
      EXPECT_EQ(std::get<MidOperator::FlashAttention>(plan.operator_).options, kind.options);
    }
  }
  OperationKind::FlashAttention quarter;
  // 0.25 is exact in binary floating point, so this comparison does not hinge on rounding.
  quarter.options.scale = graph::AttentionScale::value(0.25f);  // 1/sqrt(16)
  const std::vector<Plan> blocked = plans(operation(quarter, {ValueId{0}, ValueId{1}, ValueId{2}}, ValueId{3}), inputs,
                                          {false, false, false}, TensorShape{{4, 64, 16}}, without_candidates(8));
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<OperatorDispatch::BlockedAttention>(blocked[0].dispatch));
}

// Plans whose kernels the device lacks are not offered: no add, no F32 GELU, no F32 sums of a
// parallel reduction. An operation left with none says which kernel it lacks.
TEST(Plans, OnlyPlansWhoseKernelsTheDeviceHasAreOffered) {
  const PipelineConfig config = PipelineConfig::new_(8);
  // Runs the same checks with F16 and F32 inputs, as the missing kernels must be noticed whatever
  // precision arrives.
  for (const Precision precision : {Precision::F16, Precision::F32}) {
    const std::vector<TensorType> inputs(2, type({64, 64}, rows(8), precision));
    const PlanSet add = plan_set(operation(OperationKind::Add{}, {ValueId{0}, ValueId{1}}, ValueId{2}), inputs,
                                 {false, false}, TensorShape{{64, 64}}, config);
    EXPECT_TRUE(add.plans.empty());
    // Nothing in too_large means that Add was dropped for its kernel; an entry here would have it
    // reported as a shortage of memory.
    EXPECT_TRUE(add.too_large.empty());
    EXPECT_EQ(add.refusal, "no device kernel implements Add");
    const PlanSet gelu = plan_set(operation(OperationKind::Gelu{}, {ValueId{0}}, ValueId{1}), std::span(inputs.data(), 1),
                                  {false}, TensorShape{{64, 64}}, config);
    // A plan is demanded for F16 input alone. For F32 input the list may be empty, but a plan that
    // is offered must still take and give F16.
    if (precision == Precision::F16) {
      EXPECT_FALSE(gelu.plans.empty());
    }
    for (const Plan& plan : gelu.plans) {
      EXPECT_EQ(plan.requirements.inputs[0].format.precision, Precision::F16);
      EXPECT_EQ(plan.requirements.output.format.precision, Precision::F16);
    }
  }
  // The second input is marked as weights in the call below, and the long shared dimension of 4096
  // is the one a parallel reduction would sum over.
  const std::vector<TensorType> gemm_inputs{type({64, 4096}, rows(8)), type({4096, 64}, whole())};
  for (const Plan& plan : plans(operation(OperationKind::Gemm{}, {ValueId{0}, ValueId{1}}, ValueId{2}), gemm_inputs,
                                {false, true}, TensorShape{{64, 64}}, config)) {
    const auto& gemm = std::get<OperatorDispatch::BlockedGemm>(plan.dispatch);
    // The F16 rule is checked for parallel reductions; plans with another distribution pass
    // through unchecked.
    if (std::holds_alternative<GemmDistribution::ParallelReduction>(gemm.distribution)) {
      EXPECT_EQ(plan.requirements.output.format.precision, Precision::F16);
    }
  }
}

// Builds an F16 requirement whose defaults pass the candidate checks, so a test spells out just
// what it varies.
OperandRequirement operand(Layout layout, OperandMaterialization materialization = OperandMaterialization::Complete,
                           std::uint32_t alignment = 8) {
  return OperandRequirement{TensorFormat{Precision::F16, std::move(layout)}, alignment, 0,
                            LocalOperandStaging::Direct, materialization};
}

// The valid starting point for the candidate tests: its input layout equals that of the tensor in
// gelu_plans, and its output has the same tile count. Changing it here affects the expected count
// of the cases derived from it.
OperatorCandidate gelu_candidate() {
  return OperatorCandidate{MidOperator::Gelu{},
                           OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal},
                           CandidateLayoutSource::Fixed,
                           OperatorRequirements{{operand(rows(8))}, operand(rows(8)), OutputAliasing::Fresh{}, {}}};
}

// Works on a new candidate at each call, so one case's change cannot leak into the next.
OperatorCandidate gelu_with(const std::function<void(OperatorRequirements&)>& change) {
  OperatorCandidate c = gelu_candidate();
  change(c.requirements);
  return c;
}

// Plans a Gelu over a 64 x 64 tensor on 8 tiles with just the given candidates, so the size of the
// result says how many of them were accepted and distinct.
std::vector<Plan> gelu_plans(std::vector<OperatorCandidate> candidates) {
  PipelineConfig config = without_candidates(8);
  config.candidates = std::move(candidates);
  const TensorType input = type({64, 64}, rows(8));
  return plans(operation(OperationKind::Gelu{}, {ValueId{0}}, ValueId{1}), std::span(&input, 1), {false},
               TensorShape{{64, 64}}, config);
}

TEST(Plans, CandidateChecks) {
  using MemoryOperand = MemoryOperand;
  // The expected count is 1 for an accepted candidate and 0 for a dropped one.
  struct Case {
    const char* name;
    OperatorCandidate candidate;
    std::size_t plans;
  };
  // Each refused case departs from the accepted one in a single respect, so the 0 can be put down
  // to it. Alignment 24 is refused although it is a multiple of the accepted 8: like 0 and 3, it
  // is not a power of two.
  const Case cases[] = {
      {"fits", gelu_candidate(), 1},
      {"output alignment 0", gelu_with([](auto& r) { r.output.alignment = 0; }), 0},
      {"output alignment 24", gelu_with([](auto& r) { r.output.alignment = 24; }), 0},
      {"input alignment 3", gelu_with([](auto& r) { r.inputs[0].alignment = 3; }), 0},
      {"two input requirements", gelu_with([](auto& r) { r.inputs.push_back(r.inputs[0]); }), 0},
      {"may alias nothing", gelu_with([](auto& r) { r.output_aliasing = OutputAliasing::MayAliasInputs{{}}; }), 0},
      {"must alias a missing input", gelu_with([](auto& r) { r.output_aliasing = OutputAliasing::MustAliasInput{1}; }),
       0},
      {"must alias another format",
       gelu_with([](auto& r) {
         // Input 0 exists, unlike the input in the case above, so what is refused is an F32 output
         // sharing memory with an F16 input.
         r.output_aliasing = OutputAliasing::MustAliasInput{0};
         r.output.format.precision = Precision::F32;
       }),
       0},
      {"relation of one operand",
       gelu_with([](auto& r) { r.memory_relations = {MemoryRelation::DistinctElements{{MemoryOperand::Output}}}; }), 0},
      {"relation naming an input twice",
       gelu_with([](auto& r) {
         // The repeated input stands on both sides of the output, so a check of neighbouring
         // entries alone would miss it.
         r.memory_relations = {
             MemoryRelation::DistinctElements{{MemoryOperand::Input(0), MemoryOperand::Output, MemoryOperand::Input(0)}}};
       }),
       0},
      {"relation beyond the inputs",
       gelu_with([](auto& r) {
         // With one input the sole valid index is 0.
         r.memory_relations = {MemoryRelation::DistinctElements{{MemoryOperand::Input(1), MemoryOperand::Output}}};
       }),
       0},
      {"valid relation",
       gelu_with([](auto& r) {
         // Two different operands, both present, are enough for a relation to be accepted.
         r.memory_relations = {MemoryRelation::DistinctElements{{MemoryOperand::Input(0), MemoryOperand::Output}}};
       }),
       1},
      {"layout that cannot hold the shape",
       gelu_with([](auto& r) { r.output.format.layout.tiling.axes[0].block_size = 48; }), 0},
      {"tile counts that do not match (validation)",
       gelu_with([](auto& r) { r.inputs[0].format.layout = rows(4); }), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(gelu_plans({c.candidate}).size(), c.plans) << c.name;

  // MayAliasInputs keeps only the inputs that can alias
  const auto aliased = gelu_plans({gelu_with([](auto& r) { r.output_aliasing = OutputAliasing::MayAliasInputs{{1, 0}}; })});
  ASSERT_EQ(aliased.size(), 1u);
  // Index 1 names no input and is filtered out, leaving {0}. Permission to alias is thus trimmed,
  // whereas a demand to alias a missing input drops the whole candidate.
  EXPECT_EQ(aliased[0].requirements.output_aliasing, OutputAliasing{OutputAliasing::MayAliasInputs{{0}}});

  // equal plans from two candidates count once; another operator's candidate is never tried
  OperatorCandidate transposed_gemm = gelu_candidate();
  // Just the operator changes; the requirements still fit the tensor, so it is the operator that
  // keeps this candidate out of the count.
  transposed_gemm.operator_ = MidOperator::Gemm{{true, false}, Precision::F16, AccumulationPrecision::F16};
  EXPECT_EQ(gelu_plans({gelu_candidate(), gelu_candidate(), transposed_gemm}).size(), 1u);
  // Being a Gemm is not enough: the candidate's transpose flags must agree with the operation's,
  // and this one has the first flag set.
  EXPECT_FALSE(candidate_matches(OperationKind::Gemm{}, transposed_gemm));
  // Matching says nothing about kernels: an Add candidate matches although no device kernel
  // implements Add, and its plans are dropped at a later step.
  EXPECT_TRUE(candidate_matches(OperationKind::Add{}, OperatorCandidate{MidOperator::Add{}, {}, {}, {}}));
}

TEST(Plans, LayoutSources) {
  const TensorType input = type({64, 64}, rows(8, ElementOrder::Amp(AmpOrder::Output)));
  // Candidate and input differ in tile count, 4 against 8, and the candidate's output has its own
  // element order, so the results show which part of a layout came from where.
  OperatorCandidate tiling = gelu_with([](auto& r) {
    r.inputs[0].format.layout = rows(4, ElementOrder::Amp(AmpOrder::Output));
    r.output.format.layout = rows(4, ElementOrder::Amp(AmpOrder::Left));
  });
  tiling.layout_source = CandidateLayoutSource::InputTiling(0);
  auto sourced = apply_layout_source(tiling, std::span(&input, 1));
  ASSERT_TRUE(sourced);
  EXPECT_EQ(sourced->requirements.inputs[0].format.layout, input.format.layout);
  // The output takes over the input's 8 tiles but keeps the candidate's Left order, since a tiling
  // source replaces the partition and not the element order.
  EXPECT_EQ(sourced->requirements.output.format.layout, rows(8, ElementOrder::Amp(AmpOrder::Left)));

  // the tiling is taken only from an input of the same element order
  const TensorType row_major = type({64, 64}, rows(8));
  EXPECT_FALSE(apply_layout_source(tiling, std::span(&row_major, 1)));

  OperatorCandidate layout = gelu_candidate();
  layout.layout_source = CandidateLayoutSource::InputLayout(0);
  sourced = apply_layout_source(layout, std::span(&input, 1));
  ASSERT_TRUE(sourced);
  // A layout source copies the element order too: the candidate's own output layout gives way to
  // the input's Amp order.
  EXPECT_EQ(sourced->requirements.output.format.layout, input.format.layout);
  // Here the precision is at odds with the candidate's F16 input, and that alone is enough to
  // refuse the source.
  const TensorType wide = type({64, 64}, rows(8), Precision::F32);
  EXPECT_FALSE(apply_layout_source(layout, std::span(&wide, 1)));
  // There is one input, so source index 1 must yield nothing instead of reading past the end of
  // the span.
  layout.layout_source = CandidateLayoutSource::InputLayout(1);
  EXPECT_FALSE(apply_layout_source(layout, std::span(&input, 1)));
}

// A Gelu plan whose only live shard is its output, `bytes` one-byte elements in `memory`.
bool fits(std::uint32_t bytes, MemoryClass memory, std::uint64_t budget = default_tile_memory_budget) {
  const Precision f8 = Precision::F8F143(0);
  // The input is materialized in dispatch slices, which keeps its full size out of the count; with
  // both operands complete, the byte limits tested below would no longer be those of the output
  // alone.
  Plan plan{MidOperator::Gelu{}, OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal},
            OperatorRequirements{{OperandRequirement{{f8, whole(memory)}, 8, 0, LocalOperandStaging::Direct,
                                                     OperandMaterialization::DispatchSlices}},
                                 OperandRequirement{{f8, whole(memory)}, 8, 0, LocalOperandStaging::Direct,
                                                    OperandMaterialization::Complete},
                                 OutputAliasing::Fresh{},
                                 {}},
            std::nullopt};
  // One tile holds the whole tensor, so `bytes` is also the size of the shard on it.
  PipelineConfig config = PipelineConfig::new_(1);
  config.tile_memory_budget = budget;
  const TensorType input = type({1, bytes}, whole(memory), f8);
  return plan_fits_operator_memory(plan, std::span(&input, 1), TensorShape{{1, bytes}}, config);
}

TEST(Plans, OperatorMemoryFit) {
  // Each limit is tested as a pair one byte apart, the last size that fits and the first that does
  // not, so a shift in either direction shows up.
  EXPECT_TRUE(fits(425'984, MemoryClass::Vez21Interleaved));
  EXPECT_FALSE(fits(425'985, MemoryClass::Vez21Interleaved));
  // 588,064 less the 49,152 bytes of package support
  EXPECT_TRUE(fits(538'912, MemoryClass::Vez21Standard));
  EXPECT_FALSE(fits(538'913, MemoryClass::Vez21Standard));
  // A budget of 1,000,000 does not raise the limit: the size refused under the default is refused
  // here as well.
  EXPECT_FALSE(fits(538'913, MemoryClass::Vez21Standard, 1'000'000));
  // A lower budget does count, and package support still comes off it: 500,000 - 49,152 = 450,848.
  EXPECT_TRUE(fits(450'848, MemoryClass::Vez21Standard, 500'000));
  EXPECT_FALSE(fits(450'849, MemoryClass::Vez21Standard, 500'000));
}

}  // namespace
}  // namespace vez_codegen::mid
