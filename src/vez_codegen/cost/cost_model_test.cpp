/*
 * Holds the cost models to figures worked out by hand: first Vez21CostModel's prices and exchange
 * footprints, then the scaling and remembering that MemoizedCostModel puts around another model,
 * then the sum made by CostModel::operator_transition_cycles. The helpers and the two GEMM structs
 * build tensors, requirements and dispatches that agree with each other, and the larger tests run
 * them through tables of named cases. FixedCostModel replaces the real prices with round ones
 * where only the wrapping logic is under test. Nearly all expectations are exact, so changing a
 * formula or constant in a model means working the affected figures out again.
 */
#include <gtest/gtest.h>

#include "vez_codegen/cost/memoized_cost_model.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/estimate/testing.hpp"

namespace vez_codegen::cost {
namespace {

using namespace estimate::testing;
using mid::AmpOrder;
using mid::GemmDistribution;
using mid::OperandMaterialization;
using mid::OperandRequirement;
using mid::OperatorDispatch;
using mid::OperatorRequirements;

// Shared by the tests as a const object, so they can call only const methods on it and no test
// depends on what another did before.
const Vez21CostModel vez21;

// The required format is the tensor's own, so an operand built this way already has the format it
// needs and a test prices the operator without a conversion.
OperandRequirement requirement(const TensorType& t, OperandMaterialization m = OperandMaterialization::Complete,
                               std::uint32_t tail = 0) {
  return OperandRequirement{t.format, 32, tail, mid::LocalOperandStaging::Direct, m};
}

// Only the block sizes and the distribution vary between cases; the same Gemm kernel is given in
// both kernel places. With the inner dimension of 64 used by OneTileGemm, an inner block of 64
// makes one step and one of 48 makes two, since 64 / 48 rounds up.
OperatorDispatch gemm(std::uint32_t inner, std::uint32_t columns, GemmDistribution distribution = GemmDistribution::OutputStationary{}) {
  const mid::TileKernelSpec kernel = mid::TileKernelSpec::Gemm{};
  return OperatorDispatch::BlockedGemm{kernel, kernel, inner, columns, mid::GemmOrientation::Normal, distribution};
}

// Accumulation stays F16 whatever the multiply precision, so a case that passes another precision
// differs from the standard one in the multiply alone.
mid::MidOperator gemm_operator(Precision multiply = Precision::F16) {
  return mid::MidOperator::Gemm{{}, multiply, mid::AccumulationPrecision::F16};
}

// An [8, 64] x [64, n] F16 GEMM on one tile: every operand local.
struct OneTileGemm {
  TensorType left = tensor({8, 64}, Layout::amp_left(64, 1));
  TensorType right;
  TensorType output;
  OperatorRequirements requirements;

  // n is the number of output columns. It sets the size of the weights, 64 x n F16 elements,
  // without touching the left operand: the default 64 gives an 8 KiB panel.
  explicit OneTileGemm(std::uint32_t n = 64, MemoryClass weights = MemoryClass::Vez21Standard)
      : right(tensor({64, n}, Layout::amp_right(64, 1))),
        output(tensor({8, n}, Layout::amp_output_grid(64, 1, 1, 1, false))) {
    // Must come before the requirements are built: requirement(right) reads right.format, and the
    // tensor and its requirement have to name the same memory class.
    right.format.layout.memory_class = weights;
    // The order is left, then weights, and matches the inputs array in cycles(); WorkedExamples
    // relies on it when it changes inputs[1] to alter the staging of the weights.
    requirements = OperatorRequirements{{requirement(left, OperandMaterialization::DispatchSlices, 16), requirement(right)},
                                        requirement(output), mid::OutputAliasing::Fresh{}, {}};
  }
  std::uint64_t cycles(const OperatorDispatch& dispatch, Precision multiply = Precision::F16) const {
    const TensorType inputs[] = {left, right};
    return vez21.operator_cycles(gemm_operator(multiply), dispatch, requirements, inputs, output);
  }
};

// Eight K parts of an [8, 512] x [512, 64] GEMM summed four at a time onto one tile.
struct ReductionGemm {
  // The inner dimension is the last axis here and the second from the end in right. Both cut its
  // 512 entries into 8 parts of 64, so the parts of the two operands pair up.
  TensorType left = tensor({8, 512}, layout(8, 1, {from_end(1, 8, 64), from_end(2, 1, 1, Padding::Reject)},
                                             ElementOrder::Amp(AmpOrder::Left)));
  TensorType right = tensor({512, 64}, layout(8, 1, {from_end(1, 1, 64, Padding::Zero, 1), from_end(2, 8, 64)},
                                               ElementOrder::Amp(AmpOrder::RightBlocked(64))));
  TensorType output = tensor({8, 64}, Layout::amp_output_grid(64, 1, 1, 1, false));
  // The inner block of 64 equals one K part, so each part is a single step. Fan-in 4 brings 8
  // partial results to 2 and then to 1, which is two rounds of summing.
  OperatorDispatch dispatch = gemm(64, 64, GemmDistribution::ParallelReduction{1, 1, 8, 4});
  OperatorRequirements requirements{{requirement(left), requirement(right)}, requirement(output),
                                    mid::OutputAliasing::Fresh{}, {}};
};

TEST(Vez21CostModel, WorkedExamples) {
  const OneTileGemm standard;
  const OneTileGemm interleaved(64, MemoryClass::Vez21Interleaved);
  // Not const, unlike its neighbours, because the next line changes the staging of its weights.
  // Everything else equals the standard GEMM, so the two cases with inner block 48 differ by
  // staging alone: 9,782 against 10,421 cycles.
  OneTileGemm staged;
  staged.requirements.inputs[1].local_staging = mid::LocalOperandStaging::MatchRemote;
  const ReductionGemm reduction;
  const TensorType reduction_inputs[] = {reduction.left, reduction.right};

  const TensorType thousand = tensor({1000}, layout(1, 1, {}));
  // Describes one operand of 1000 elements. The SplitHeads and FlashAttention cases pass it too,
  // although their tensors have other shapes, so their expected figures follow from the tensors
  // and the dispatch.
  const OperatorRequirements pointwise{{requirement(thousand)}, requirement(thousand), mid::OutputAliasing::Fresh{}, {}};
  const TensorType one[] = {thousand};
  auto pointwise_cycles = [&](mid::MidOperator op) {
    return vez21.operator_cycles(op, OperatorDispatch::SplitHeads{}, pointwise, one, thousand);
  };
  const TensorType heads = tensor({2, 4, 8}, layout(1, 1, {}));
  // Two groups of 16 rows make the 32 rows used in the attention figure below, and the 32 entries
  // on the middle axis of kv are its Lk.
  const TensorType q = tensor({2, 16, 8}, layout(1, 1, {}));
  const TensorType kv = tensor({2, 32, 8}, layout(1, 1, {}));
  const TensorType attention_inputs[] = {q, kv, kv};
  const TensorType attention_output = tensor({2, 16, 8}, layout(1, 1, {}), Precision::F32);
  const mid::MidOperator attention = mid::MidOperator::FlashAttention{};
  const OperatorDispatch blocked_attention = OperatorDispatch::BlockedAttention{{}, {}, 16, 64, 16, 16};

  struct Case {
    const char* name;
    std::uint64_t actual;
    std::uint64_t expected;
  };
  // Expected values are left as sums where that shows their parts. For the standard step, 4 x
  // (1063 + 128) + 294 = 4,764 + 294 = 5,058; interleaved weights replace 1063 by 940, giving
  // 4,566.
  const Case cases[] = {
      {"Gelu on 1000 elements", pointwise_cycles(mid::MidOperator::Gelu{}), 10'011},
      {"Add on 1000 elements", pointwise_cycles(mid::MidOperator::Add{}), 74},
      {"SplitHeads of 64 F16 elements", vez21.operator_cycles(mid::MidOperator::SplitHeads{}, OperatorDispatch::SplitHeads{}, pointwise, one, heads), 632},
      // rows 32, Lk 32, x = 32 * 32 * 16.
      {"FlashAttention, tile-local", vez21.operator_cycles(attention, OperatorDispatch::SplitHeads{}, pointwise, attention_inputs, attention_output), 10'934},
      {"FlashAttention, key blocks", vez21.operator_cycles(attention, blocked_attention, pointwise, attention_inputs, attention_output), 256 + 44},
      // One AMP step, Mt = 8, Direct staging, no exchange: 4 x (1063 + 128) + 294.
      {"GEMM step, standard weights", standard.cycles(gemm(64, 64)), 5'058},
      {"GEMM step, interleaved weights", interleaved.cycles(gemm(64, 64)), 4 * (940 + 128) + 294},
      // Inner block 40: max(compute 512, load 512) + 11 x 2 runs, plus reordering the 8 KiB panel.
      {"GEMM, inner block not a multiple of 16", standard.cycles(gemm(40, 64)), 512 + 22 + 2'048},
      // 48 is a multiple of 16: two AMP steps of 3 x (1063 + 128) + 294, plus the reordering.
      {"GEMM, inner block 48", standard.cycles(gemm(48, 64)), 2 * 3'867 + 2'048},
      // Weights staged to match remote panels: the AMP steps take C = 940, and the 8 KiB panel
      // costs ceil(8192 / 6) + 11 to stage, besides its reordering.
      {"GEMM, inner block 48, weights staged as remote panels", staged.cycles(gemm(48, 64)),
       2 * (3 * (940 + 128) + 294) + 2'048 + 1'366 + 11},
      {"GEMM, F8F143 multiply", standard.cycles(gemm(64, 64), Precision::F8F143(0)), 1'024 + 11},
      // step 5058; split (128 - 64) x 8 phases; exchange 2304 + 1024 + 600 x 3 + 2 x (1024 + 11).
      {"GEMM, parallel reduction 8 by fan-in 4",
       vez21.operator_cycles(gemm_operator(), reduction.dispatch, reduction.requirements, reduction_inputs, reduction.output),
       5'058 + 512 + 7'198},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every case
  // that a changed constant moves.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;

  // 430,080 interleaved weight bytes do not fit: the plan is priced out, yet still ordered by its cycles.
  const OneTileGemm too_big(3360, MemoryClass::Vez21Interleaved);
  // The weights are 64 x 3360 elements of 2 bytes, hence the 430,080. The two bounds check that
  // the plan costs at least infeasible_cost and that whatever is added on top stays small, so that
  // two plans that do not fit can still be compared.
  const std::uint64_t priced_out = too_big.cycles(gemm(64, 64));
  EXPECT_GE(priced_out, infeasible_cost);
  EXPECT_LT(priced_out, infeasible_cost + 10'000'000);
}

TEST(Vez21CostModel, ExchangeFootprint) {
  // The weights are 512 x 64 F16 elements, 65,536 bytes, cut into 8 parts of 8,192. Leaving out
  // one local part gives the 57,344 remote bytes, and 57,344 / 16,592 is about 3.46, rounded up to
  // 4 chunks.
  const ReductionGemm reduction;
  const TensorType reduction_inputs[] = {reduction.left, reduction.right};
  // Three phases (8 -> 2 -> 1 plus the products); 57,344 remote weight bytes are 4 chunks.
  EXPECT_EQ(vez21.operator_exchange_footprint(reduction.dispatch, reduction_inputs, reduction.output),
            (ExchangeFootprint{3, 4}));
  // Both operands lie whole on the one tile that computes, so there is neither a phase nor a chunk
  // to exchange.
  const OneTileGemm local;
  const TensorType local_inputs[] = {local.left, local.right};
  EXPECT_EQ(vez21.operator_exchange_footprint(gemm(64, 64), local_inputs, local.output), (ExchangeFootprint{0, 0}));
  // A SplitHeads plan has one input, so its remote bytes are never computable: always (0, 0).
  const TensorType heads = tensor({2, 4, 8}, Layout::amp_left(64, 2));
  const TensorType one[] = {heads};
  EXPECT_EQ(vez21.operator_exchange_footprint(OperatorDispatch::SplitHeads{}, one, heads), (ExchangeFootprint{0, 0}));
  // 200 keys in blocks of 64 round up to 4 blocks, the last one partly filled; at 2 chunks each
  // they make the 8 expected below.
  const TensorType kv = tensor({2, 200, 8}, layout(1, 1, {}));
  const TensorType attention_inputs[] = {heads, kv, kv};
  // 4 key blocks of 64; widths 48 are 3 sixteenths, 2 chunks each.
  EXPECT_EQ(vez21.operator_exchange_footprint(OperatorDispatch::BlockedAttention{{}, {}, 16, 64, 16, 32},
                                              attention_inputs, heads),
            (ExchangeFootprint{6, 8}));
}

TEST(Vez21CostModel, RearrangementCost) {
  // 24 F16 elements, 48 bytes in all. Split by rows, each of the two tiles holds 2 x 6 elements;
  // split by columns, 4 x 3. Either way that is 24 bytes a tile, and a row tile shares a 2 x 3
  // piece with each column tile.
  const TensorShape shape{{4, 6}};
  const Layout rows = layout(2, 1, {from_end(2, 2, 1, Padding::Reject)});
  // Differs from rows in element order alone, so data is reordered within each tile and the
  // expected row bytes are 0.
  Layout rows_amp = rows;
  rows_amp.order = ElementOrder::Amp(AmpOrder::Left);
  const Layout columns = layout(2, 1, {from_end(1, 2, 1, Padding::Reject)}, ElementOrder::Amp(AmpOrder::Left));
  // Tiles axis 5 of a shape that has only two axes, so no placement exists and the model has to
  // answer with infeasible_cost in both fields.
  const Layout unplaceable = layout(1472, 1472, {AxisTiling{TensorAxis::FromStart(5), 1, 1, Padding::Zero, std::nullopt}});
  struct Case {
    const char* name;
    RearrangementCost actual;
    RearrangementCost expected;
  };
  const Case cases[] = {
      // No remote transfer, no latency: one piece of 24 local bytes.
      {"identical layouts", vez21.rearrangement_cost(shape, Precision::F16, rows, rows), {126 + 3 + 288, 0}},
      {"same tiling, other order", vez21.rearrangement_cost(shape, Precision::F16, rows, rows_amp), {6 + 288, 0}},
      // X 12, Y 3 copy words: 3 + 378 + 600; local 48 bytes in 2 pieces. Each tile receives a
      // 2 x 3 piece that is two runs of its sender's rows, and sends one such: 4 rows of 5 words and
      // the return word.
      {"rows to columns", vez21.rearrangement_cost(shape, Precision::F16, rows, columns), {981 + 582, 4 * (4 * 5 + 1)}},
      {"not computable", vez21.rearrangement_cost(shape, Precision::F16, rows, unplaceable), {infeasible_cost, infeasible_cost}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;

  // The expected cycles are 2^64 - 1 divided by 1472 and rounded up: infeasible_cost times the
  // 1472 planning tiles exceeds 64 bits, and the figure matches a product held at the maximum
  // before the division by the layout's 1472 tiles. The row bytes come through unscaled.
  const MemoizedCostModel memoized(vez21, 1472);
  EXPECT_EQ(memoized.rearrangement_cost(shape, Precision::F16, unplaceable, unplaceable),
            (RearrangementCost{12'531'755'484'857'033, infeasible_cost}));
}

TEST(Vez21CostModel, DeferredInputCycles) {
  // Splitting the last axis of 64 into 4 leaves 16 and multiplies the leading 2 to 8, which is how
  // source {2, 8, 64} becomes view {8, 8, 16}.
  const mid::DeferredTransform split = mid::DeferredTransform::SplitLastAxisIntoLeading{4};
  const TensorType source = tensor({2, 8, 64}, layout(1, 1, {}));  // 1024 elements: 2048 cycles
  const TensorType view = tensor({8, 8, 16}, layout(1, 1, {}));
  // Two groups of 100 rows. The block counts in the cases come from the 100: it rounds up to 2
  // blocks of 64 or 4 blocks of 32, while row-major order reads all 200 rows as one run.
  auto required = [](ElementOrder order, std::uint32_t columns = 32) {
    return tensor({2, 100, columns}, layout(1, 1, {}, order));
  };
  // 77 is passed as unfused_cycles, so a result of exactly 77 shows that the model fell back to
  // the caller's price. That keeps apart transforms it cannot read through and required formats it
  // cannot price, which give infeasible_cost.
  auto cycles = [&](const TensorType& src, const TensorType& v, const TensorType& req,
                    const mid::DeferredTransform& t) { return vez21.deferred_input_cycles(t, src, v, req, 77); };
  struct Case {
    const char* name;
    std::uint64_t actual;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"transposed right: 2 blocks of 64 rows", cycles(source, view, required(ElementOrder::Amp(AmpOrder::TransposedRight)), split), 2'048 + 2 * 5'040},
      {"right blocked by 32: 4 blocks", cycles(source, view, required(ElementOrder::Amp(AmpOrder::RightBlocked(32))), split), 2'048 + 4 * 3'632},
      {"row-major: one run of 200 rows", cycles(source, view, required(ElementOrder::RowMajor), split), 2'048 + 10'000},
      {"rank-2 source", cycles(tensor({16, 64}, layout(1, 1, {})), view, required(ElementOrder::RowMajor), split), 77},
      {"no parts", cycles(source, view, required(ElementOrder::RowMajor), mid::DeferredTransform::SplitLastAxisIntoLeading{0}), 77},
      {"right blocked by 0", cycles(source, view, required(ElementOrder::Amp(AmpOrder::RightBlocked(0))), split), infeasible_cost},
      {"no columns", cycles(source, view, required(ElementOrder::RowMajor, 0), split), infeasible_cost},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Prices every conversion at 1000 cycles and 8 row bytes, and counts how often it is asked.
class FixedCostModel final : public CostModel {
 public:
  // Mutable because the pricing methods are const. It is a plain int, so this model is for use
  // from one thread at a time.
  mutable int rearrangements = 0;
  std::uint64_t operator_cycles(const mid::MidOperator&, const OperatorDispatch&, const OperatorRequirements&,
                                std::span<const TensorType>, const TensorType&) const override {
    return 5;
  }
  RearrangementCost rearrangement_cost(const TensorShape&, Precision, const Layout&, const Layout&) const override {
    ++rearrangements;
    return {1000, 8};
  }
  std::uint64_t deferred_input_cycles(const mid::DeferredTransform&, const TensorType&, const TensorType&,
                                      const TensorType&, std::uint64_t) const override {
    return 0;
  }
  ExchangeFootprint operator_exchange_footprint(const OperatorDispatch&, std::span<const TensorType>,
                                                const TensorType&) const override {
    return {};
  }
};

TEST(MemoizedCostModel, ScalesToThePlanningTileCountAndRemembers) {
  // Kept as a named object because the test reads its counter after asking the wrapper, which
  // shows whether a question was passed on or answered from memory.
  const FixedCostModel inner;
  const MemoizedCostModel memoized(inner, 1472);
  const TensorShape shape{{64, 64}};
  // Both layouts use 64 tiles and planning assumes 1472, so the inner price is multiplied by 1472
  // / 64 = 23: 1000 cycles become 23,000. The 8 row bytes are not scaled.
  const Layout from = Layout::amp_left(64, 64);
  const Layout to = Layout::amp_right(64, 64);
  EXPECT_EQ(memoized.rearrangement_cost(shape, Precision::F16, from, to), (RearrangementCost{23'000, 8}));
  EXPECT_EQ(memoized.rearrangement_cost(shape, Precision::F16, from, to), (RearrangementCost{23'000, 8}));
  // Still 1 after two identical questions: the second was answered without asking the inner model.
  EXPECT_EQ(inner.rearrangements, 1);
  // A different precision, and below it the two layouts swapped, are questions of their own; each
  // reaches the inner model once, which takes the count from 1 to 3.
  EXPECT_EQ(memoized.rearrangement_cost(shape, Precision::F32, from, to).cycles, 23'000u);
  EXPECT_EQ(memoized.rearrangement_cost(shape, Precision::F16, to, from).cycles, 23'000u);
  EXPECT_EQ(inner.rearrangements, 3);
  // Neither layout has a tile (a fixed input format can say so): priced out, not divided by zero.
  const Layout empty = layout(0, 1, {});
  EXPECT_EQ(memoized.rearrangement_cost(shape, Precision::F16, empty, empty), (RearrangementCost{infeasible_cost, 8}));
}

TEST(CostModel, TransitionCyclesAddOnlySlicedConversions) {
  const FixedCostModel inner;
  // 64 planning tiles equal the 64 tiles of the layouts, so scaling multiplies by 1 and a
  // conversion keeps its 1000 cycles.
  const MemoizedCostModel memoized(inner, 64);
  const TensorType required = tensor({64, 64}, Layout::amp_left(64, 64));
  TensorType elsewhere = required;
  elsewhere.format.layout = Layout::amp_right(64, 64);
  const OperatorRequirements r{{requirement(required, OperandMaterialization::DispatchSlices), requirement(required),
                                requirement(required, OperandMaterialization::DispatchSlices)},
                               requirement(required), mid::OutputAliasing::Fresh{}, {}};
  // Inputs 0 and 1 start in the same wrong layout and differ only in materialization, so counting
  // the complete one as well would give 2,005 instead of 1,005.
  const TensorType current[] = {elsewhere, elsewhere, required};
  const TensorType wanted[] = {required, required, required};
  // Input 0 is sliced and elsewhere; input 1 is complete; input 2 is already in place.
  EXPECT_EQ(memoized.operator_transition_cycles(mid::MidOperator::Gelu{}, OperatorDispatch::SplitHeads{}, r, current,
                                                wanted, required),
            5u + 1000u);
}

}  // namespace
}  // namespace vez_codegen::cost
