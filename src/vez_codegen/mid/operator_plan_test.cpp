/*
 * Checks plan validation against a table of small operator plans, then the comparison of
 * candidates and the precedence of the configuration setters. Helpers build a plan and its tensor
 * types, and outcome turns the result of validate into text, so one table can hold both passing
 * and failing cases. GEMM cases start from one valid fixture and change a few fields, which ties
 * the expected error to that change. Where a case breaks more than one rule, its expectation also
 * fixes the order of the checks.
 */
#include "vez_codegen/mid/operator_plan.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vez_base/format.hpp"
#include "vez_codegen/mid/operator_candidate.hpp"
#include "vez_codegen/mid/operator_candidates.hpp"
#include "vez_codegen/mid/pipeline_config.hpp"

namespace vez_codegen::mid {
namespace {

using Dims = std::vector<std::uint32_t>;

TensorType type(Dims shape, Layout layout, Precision precision = Precision::F16) {
  return TensorType{TensorShape{std::move(shape)}, TensorFormat{precision, std::move(layout)}};
}

// Leaves the requirements at their defaults with one entry per input, next to an equally long list
// of empty deferred inputs. The plan's own counts therefore agree, and a wrong operand count comes
// from the types handed to validate.
OperatorPlan plan(MidOperator op, OperatorDispatch dispatch, std::size_t inputs) {
  OperatorRequirements requirements;
  requirements.inputs.resize(inputs);
  return OperatorPlan{std::move(op),
                      std::move(dispatch),
                      std::move(requirements),
                      {},
                      std::nullopt,
                      std::vector<std::optional<DeferredInputPlan>>(inputs)};
}

TileKernelSpec gemm_kernel(GemmKernelMode mode, std::uint32_t inner_block) {
  return TileKernelSpec::Gemm{
      Precision::F16, AccumulationPrecision::F16, mode, GemmWeightLoad::Standard, inner_block, 64};
}

// [64, K] by [K, 256] on 4 tiles: left rows split, right columns split in blocks of 64, output
// rows split; K pads to a multiple of 64.
struct GemmFixture {
  // Must match the block of initialize: plan_ builds the accumulate kernel from this field but
  // takes initialize as it stands, so a case that changes one replaces the other too.
  std::uint32_t inner_block = 64;
  std::uint32_t k = 200;
  GemmDistribution distribution = GemmDistribution::OutputStationary{};
  MidOperator::Gemm op{{}, Precision::F16, AccumulationPrecision::F16};
  TensorType left = type({64, 200}, Layout::amp_left(64, 4));
  TensorType right = type({200, 256}, Layout::amp_right(64, 4));
  TensorType output = type({64, 256}, Layout::amp_output_grid(64, 4, 4, 1, false));
  TileKernelSpec initialize = gemm_kernel(GemmKernelMode::Initialize, 64);

  OperatorPlan plan_() const {
    return plan(op,
                OperatorDispatch::BlockedGemm{initialize, gemm_kernel(GemmKernelMode::Accumulate, inner_block),
                                              inner_block, 64, GemmOrientation::Normal, distribution},
                2);
  }
};

// Applies the change to a fresh fixture, which keeps the table's cases independent of each other.
GemmFixture gemm_with(const std::function<void(GemmFixture&)>& change) {
  GemmFixture f;
  change(f);
  return f;
}

TensorType attention_part(AmpOrder order, std::uint32_t rows) {
  return type({2, rows, 64}, Layout::attention_key_value(order, 2, 1));
}

std::string outcome(const OperatorPlan& p, const std::vector<TensorType>& inputs, const TensorType& output) {
  auto valid = p.validate(inputs, output);
  return valid ? "Ok" : vez_base::to_debug(valid.error());
}

std::string gemm_outcome(const GemmFixture& f) { return outcome(f.plan_(), {f.left, f.right}, f.output); }

TEST(OperatorPlan, ValidateFindsTheFirstFailingCheck) {
  const TensorType rows4 = type({8, 64}, Layout::amp_left(64, 4));
  const TensorType rows2 = type({8, 64}, Layout::amp_left(64, 2));
  const OperatorPlan gelu = plan(MidOperator::Gelu{}, OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}}, 1);
  const OperatorPlan gelu_add_kernel = plan(MidOperator::Gelu{}, OperatorDispatch::Pointwise{TileKernelSpec::Add{}}, 1);
  const OperatorPlan add = plan(MidOperator::Add{}, OperatorDispatch::Pointwise{TileKernelSpec::Add{}}, 2);

  // Splitting into 4 heads multiplies the leading dimension, 2 * 4 = 8, and divides the last, 64 /
  // 4 = 16, so [2, 16, 64] becomes [8, 16, 16].
  const MidOperator split_heads = MidOperator::SplitHeads{{4}};
  const TensorType heads_in = type({2, 16, 64}, Layout::attention_output(2, 1));
  const TensorType heads_out = type({8, 16, 16}, Layout::attention_output(8, 1));
  // 32 parts of an 8-row leading dimension: padded fine, but parts without a row.
  const TensorType heads_out_overcut = type({8, 16, 16}, Layout::attention_output(32, 1));

  const MidOperator::FlashAttention attention_op{{}, AccumulationPrecision::F32};
  const TensorType query = type({2, 16, 64}, Layout::attention_query(2, 1));
  const TensorType key = attention_part(AmpOrder::TransposedRight, 64);
  const TensorType value = attention_part(AmpOrder::RightBlocked(64), 64);
  const TensorType attention_out = type({2, 16, 64}, Layout::attention_output(2, 1));
  // Varies the key rows per block while both kernels keep an inner block of 64. The table expects
  // 32 to be rejected although it divides the 64 key rows evenly.
  auto blocked = [&](std::uint32_t key_rows) {
    return plan(attention_op,
                OperatorDispatch::BlockedAttention{gemm_kernel(GemmKernelMode::Initialize, 64),
                                                   gemm_kernel(GemmKernelMode::Initialize, 64), 16, key_rows, 64, 64},
                3);
  };
  // The operation keeps its default options, so a causal kernel disagrees with it, while false
  // matches the default and is expected to pass.
  auto fused = [&](bool causal) {
    return plan(attention_op,
                OperatorDispatch::Pointwise{TileKernelSpec::FlashAttention{{causal, {}}, AccumulationPrecision::F32},
                                            PointwiseInputMapping::TileLocal},
                3);
  };

  struct Case {
    const char* name;
    std::string actual;
    const char* expected;
  };
  const Case cases[] = {
      {"gemm", gemm_outcome(GemmFixture{}), "Ok"},
      {"gemm with blocked right operand", gemm_outcome(gemm_with([](GemmFixture& f) {
         // Only the right operand's element order changes, which shows that a GEMM in normal
         // orientation accepts this order as well as the one amp_right gives.
         f.right.format.layout.order = ElementOrder::Amp(AmpOrder::RightBlocked(64));
       })),
       "Ok"},
      {"operand count before anything", outcome(gelu, {rows4, rows4}, rows4), "OperandCount"},
      {"gemm of three inputs", outcome(GemmFixture{}.plan_(), {rows4, rows4, rows4}, rows4), "OperandCount"},
      {"pointwise kernel", outcome(gelu_add_kernel, {rows4}, rows4), "DispatchMismatch"},
      {"gemm kernel mode",
       gemm_outcome(gemm_with([](GemmFixture& f) { f.initialize = gemm_kernel(GemmKernelMode::Accumulate, 64); })),
       "DispatchMismatch"},
      {"gemm kernel precision", gemm_outcome(gemm_with([](GemmFixture& f) { f.op.multiply = Precision::F32; })),
       "DispatchMismatch"},
      {"attention options", outcome(fused(true), {query, key, value}, attention_out), "DispatchMismatch"},
      {"attention with split-heads dispatch",
       outcome(plan(attention_op, OperatorDispatch::SplitHeads{}, 3), {query, key, value}, attention_out),
       "DispatchMismatch"},
      {"padded K a multiple of the inner block", gemm_outcome(gemm_with([](GemmFixture& f) {
         // K = 150 pads to 192, which is 3 blocks of 64. The unpadded 150 is not a multiple of 64,
         // so the check has to use the padded size.
         f.left = type({64, 150}, Layout::amp_left(64, 4));
         f.right = type({150, 256}, Layout::amp_right(64, 4));
       })),
       "Ok"},
      {"padded K 192 by inner block 128", gemm_outcome(gemm_with([](GemmFixture& f) {
         // 192 is one and a half blocks of 128, so the padded K no longer divides. Initialize is
         // rebuilt with the same block to keep the two kernels in step, leaving the shape as the
         // one thing wrong.
         f.inner_block = 128;
         f.initialize = gemm_kernel(GemmKernelMode::Initialize, 128);
         f.left = type({64, 150}, Layout::amp_left(64, 4));
         f.right = type({150, 256}, Layout::amp_right(64, 4));
       })),
       "ShapeMismatch"},
      {"key blocks of 32", outcome(blocked(32), {query, key, value}, attention_out), "ShapeMismatch"},
      {"blocked attention", outcome(blocked(64), {query, key, value}, attention_out), "Ok"},
      {"fused attention", outcome(fused(false), {query, key, value}, attention_out), "Ok"},
      {"split heads", outcome(plan(split_heads, OperatorDispatch::SplitHeads{}, 1), {heads_in}, heads_out), "Ok"},
      {"split heads precision",
       outcome(plan(split_heads, OperatorDispatch::SplitHeads{}, 1), {heads_in},
               type({8, 16, 16}, Layout::attention_output(8, 1), Precision::F32)),
       "ShapeMismatch"},
      {"pointwise tile groups", outcome(gelu, {rows4}, rows2), "TileGroupMismatch"},
      {"add tile groups", outcome(add, {rows4, rows2}, rows4), "TileGroupMismatch"},
      {"output-stationary gemm on another tile group", gemm_outcome(gemm_with([](GemmFixture& f) {
         // The output grid shrinks from 4 to 2 while the operands stay on 4 tiles, and the
         // distribution is still output-stationary.
         f.output = type({64, 256}, Layout::amp_output_grid(64, 2, 2, 1, false));
       })),
       "TileGroupMismatch"},
      {"parallel reduction skips the tile group", gemm_outcome(gemm_with([](GemmFixture& f) {
         // Uses the same output grid as the case above; the changed distribution alone turns the
         // expected mismatch into success.
         f.output = type({64, 256}, Layout::amp_output_grid(64, 2, 2, 1, false));
         f.distribution = GemmDistribution::ParallelReduction{2, 1, 2, 2};
       })),
       "Ok"},
      {"over-cut output", outcome(plan(split_heads, OperatorDispatch::SplitHeads{}, 1), {heads_in}, heads_out_overcut),
       "OutputLayoutMismatch"},
      {"pointwise output layout is not checked",
       outcome(plan(MidOperator::Gelu{}, OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}}, 1),
               {type({8, 16, 16}, Layout::attention_output(32, 1))}, heads_out_overcut),
       "Ok"},
      {"transposed left operand", gemm_outcome(gemm_with([](GemmFixture& f) {
         // The layout is transposed but the operation's options are not. The next case flips the
         // option and keeps the layout, so the disagreement is tested from both sides.
         f.left.format.layout.order = ElementOrder::Amp(AmpOrder::TransposedLeft);
       })),
       "OrderMismatch"},
      {"transposed GEMM options", gemm_outcome(gemm_with([](GemmFixture& f) { f.op.options.transpose_left = true; })),
       "OrderMismatch"},
  };
  // EXPECT_EQ lets the remaining cases run after a failure, and the name tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Changes one field at a time, and compares two layout sources with the same index 0, which must
// stay distinct by kind. The copy made by with_dispatch has to keep the layout source it started
// with.
TEST(OperatorPlan, CandidatesCompareByEveryField) {
  const OperatorCandidate candidate{
      MidOperator::Gelu{}, OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}}, CandidateLayoutSource::Fixed, {}};
  OperatorCandidate tiled = candidate;
  tiled.layout_source = CandidateLayoutSource::InputTiling(0);
  EXPECT_NE(candidate, tiled);
  EXPECT_NE(CandidateLayoutSource::InputLayout(0), CandidateLayoutSource::InputTiling(0));
  const OperatorCandidate replaced = candidate.with_dispatch(OperatorDispatch::SplitHeads{});
  EXPECT_EQ(replaced.dispatch, OperatorDispatch{OperatorDispatch::SplitHeads{}});
  EXPECT_EQ(replaced.layout_source, candidate.layout_source);
}

TEST(PipelineConfig, DefaultsAndTheLastSetterWins) {
  const PipelineConfig config = PipelineConfig::new_(1472);
  EXPECT_EQ(config.tile_count, 1472);
  EXPECT_EQ(config.beam_width, 64u);
  EXPECT_EQ(config.standard_reservation, 49'152u);
  EXPECT_EQ(config.tile_memory_budget, 588'064u);
  EXPECT_TRUE(config.shape_aware_tile_counts);
  EXPECT_EQ(config.conversion_streaming, 1);
  EXPECT_FALSE(config.profiling || config.diagnostic || config.exchange_diagnostics);
  EXPECT_TRUE(config.input_formats.empty() && config.automatic_inputs.empty());
  EXPECT_EQ(config.candidates, default_operator_candidates(1472));
  EXPECT_FALSE(config.candidates.empty());

  const graph::ValueId v{3};
  const TensorFormat format{Precision::F16, Layout::amp_left(64, 1472)};
  // config is const, so the first setter works on a copy and the second continues on that
  // temporary.
  const PipelineConfig automatic = config.with_input(v, format).with_automatic_input(v, Precision::F16);
  EXPECT_TRUE(automatic.input_formats.empty());
  EXPECT_EQ(automatic.automatic_inputs, (std::map<graph::ValueId, Precision>{{v, Precision::F16}}));

  // Reverses the order used above: the automatic entry goes in first and the fixed format removes
  // it.
  const PipelineConfig fixed = PipelineConfig::new_(64).with_automatic_input(v, Precision::F32).with_input(v, format);
  EXPECT_TRUE(fixed.automatic_inputs.empty());
  EXPECT_EQ(fixed.input_formats, (std::map<graph::ValueId, TensorFormat>{{v, format}}));

  const PipelineConfig replaced =
      PipelineConfig::new_(64).with_automatic_input(v, Precision::F32).with_automatic_input(v, Precision::F8F143(-2));
  EXPECT_EQ(replaced.automatic_inputs.at(v), Precision::F8F143(-2));
}

}  // namespace
}  // namespace vez_codegen::mid
