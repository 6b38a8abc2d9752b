/*
 * Pins the candidate lists by count, order and content, so a changed template or a changed
 * sequence shows up here. The checks run from the raw list of one tile count, through the same
 * list without duplicates, to the default list that joins several tile counts. Many tests index
 * into a list or compare entries with a template built by hand, which makes the position of a
 * candidate part of what is checked. Loops that can meet other operators test is_gemm before they
 * call gemm_dispatch.
 */
#include "vez_codegen/mid/operator_candidates.hpp"

#include <gtest/gtest.h>

#include "vez_base/debug.hpp"

namespace vez_codegen::mid {
namespace {

// std::get throws std::bad_variant_access when the dispatch holds another alternative. The result
// refers into `c`, so the candidate must outlive it.
const OperatorDispatch::BlockedGemm& gemm_dispatch(const OperatorCandidate& c) {
  return std::get<OperatorDispatch::BlockedGemm>(c.dispatch);
}

// Decides by the operator, not by the dispatch; the callers then count on a GEMM candidate
// carrying a BlockedGemm dispatch.
bool is_gemm(const OperatorCandidate& c) { return std::holds_alternative<MidOperator::Gemm>(c.operator_); }

TEST(OperatorCandidates, CountsPerTileCount) {
  EXPECT_EQ(listed_operator_candidates(1).size(), 8u + 3u + 6u);
  // The raw list has 8 + 3 + 6 = 17 entries, so two of them equal an earlier one and are dropped.
  EXPECT_EQ(operator_candidates_for_tile_count(1).size(), 15u);
  EXPECT_EQ(listed_operator_candidates(1472).size(), 234u);
  // T = 2: C = 2 gives the three k = 1 settings; C = 1 (R = 2) adds the k = R ones (7) but not k = 2.
  EXPECT_EQ(listed_operator_candidates(2).size(), 8u + (8u + 7u) + 3u + 6u);
}

TEST(OperatorCandidates, FirstCandidatesOfOneTileCount) {
  const std::vector<OperatorCandidate> list = operator_candidates_for_tile_count(4);
  ASSERT_GE(list.size(), 8u);
  // C = 4 (R = 1): F16 standard weights with 64 and 128 columns, each then with MatchRemote staging.
  const std::uint32_t blocks[] = {64, 64, 128, 128, 64, 128, 32, 64};
  // Entries 0 to 3 alternate between the two, so i % 2 selects the expected value: entry 3 has 128
  // columns and MatchRemote.
  const LocalOperandStaging staging[] = {LocalOperandStaging::Direct, LocalOperandStaging::MatchRemote};
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gemm_dispatch(list[i]).output_column_block, blocks[i]);
    EXPECT_EQ(gemm_dispatch(list[i]).inner_block, 64u);
  }
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(list[i].requirements.inputs[1].local_staging, staging[i % 2]);
  EXPECT_EQ(list[0].requirements.inputs[1].format.layout, Layout::amp_right(64, 4));
  EXPECT_EQ(list[0].requirements.inputs[1].format.precision, Precision::F16);
  // The interleaved entries 4, 5 and 6 have 64, 128 and 32 output columns and no MatchRemote twin.
  for (std::size_t i = 4; i < 7; ++i) {
    EXPECT_EQ(list[i].requirements.inputs[1].format.layout.memory_class, MemoryClass::Vez21Interleaved);
    EXPECT_EQ(list[i].requirements.inputs[1].local_staging, LocalOperandStaging::Direct);
    // Interleaved weights change the memory class of the operand but not the kernel, which still
    // loads with GemmWeightLoad::Standard.
    EXPECT_EQ(gemm_dispatch(list[i]).initialize,
              TileKernelSpec(TileKernelSpec::Gemm{Precision::F16, AccumulationPrecision::F16, GemmKernelMode::Initialize,
                                                  GemmWeightLoad::Standard, 64, gemm_dispatch(list[i]).output_column_block}));
  }
  EXPECT_EQ(list[7].operator_, MidOperator(MidOperator::Gemm{{}, Precision::F32, AccumulationPrecision::F32}));
  EXPECT_EQ(list[7].requirements.inputs[0].access_tail_bytes, 32u);

  // Row-replicated left operand with R = 1: one row part, C = T replicas, the rows at stride C.
  const Layout& left = list[0].requirements.inputs[0].format.layout;
  EXPECT_EQ(left.tiling.replicas, 4);
  EXPECT_EQ(left.tiling.axes[0], (AxisTiling{TensorAxis::FromEnd(2), 1, 1, Padding::Reject, std::uint16_t{4}}));
  EXPECT_EQ(list[0].requirements.inputs[0].materialization, OperandMaterialization::DispatchSlices);
  // The full list is compared, so the left operand is the one input that must share no element
  // with the output; the right operand has no such relation.
  EXPECT_EQ(list[0].requirements.memory_relations,
            (std::vector<MemoryRelation>{MemoryRelation::DistinctElements{{MemoryOperand::Output, MemoryOperand::Input(0)}}}));
}

TEST(OperatorCandidates, ColumnBlock32OnlyWithUnsplitInterleavedWeights) {
  for (std::uint16_t t : {1, 6, 64}) {
    for (const OperatorCandidate& c : listed_operator_candidates(t)) {
      // The is_gemm test has to stay on the left: the fixed candidates at the end of each list
      // have other dispatches, on which gemm_dispatch would throw.
      if (!is_gemm(c) || gemm_dispatch(c).output_column_block != 32) continue;
      const Layout& right = c.requirements.inputs[1].format.layout;
      EXPECT_EQ(right.memory_class, MemoryClass::Vez21Interleaved) << vez_base::to_debug(c);
      EXPECT_EQ(c.requirements.inputs[1].format.precision, Precision::F16);
      // k = 1: the right operand's row axis has a single part.
      EXPECT_EQ(right.tiling.axes[1].partitions, 1);
    }
  }
}

TEST(OperatorCandidates, BlockedWeightsSplitOverRowParts) {
  // T = 8, C = 1, R = 8: k = R and the extra k = 2 setting (R > 2 and even).
  const OperatorCandidate k2 = amp_grid_gemm_operator_candidate(Precision::F16, 64, 16, 64, {8, 8, 1, false}, 2, true);
  // One column part times two row parts makes 2 distinct parts, and 8 tiles / 2 parts = 4
  // replicas. Columns get the explicit stride 1, while the row parts leave the stride unset.
  const Layout expected{ElementOrder::Amp(AmpOrder::RightBlocked(64)),
                        TensorTiling{8, 4,
                                     {AxisTiling{TensorAxis::FromEnd(1), 1, 64, Padding::Zero, std::uint16_t{1}},
                                      AxisTiling{TensorAxis::FromEnd(2), 2, 64, Padding::Zero, std::nullopt}}},
                        MemoryClass::Vez21Interleaved};
  EXPECT_EQ(k2.requirements.inputs[1].format.layout, expected);
  // C = 1 and R = T: the left operand's rows keep the default stride.
  EXPECT_EQ(k2.requirements.inputs[0].format.layout, Layout::amp_left(64, 8));
  const auto& list = listed_operator_candidates(8);
  EXPECT_NE(std::find(list.begin(), list.end(), k2), list.end());
  const auto& list6 = listed_operator_candidates(6);  // R = 6 for C = 1, R = 3 for C = 2 (odd)
  std::size_t k2_count = 0;
  for (const auto& c : list6) {
    // The replica count singles out C = 1: two row parts on 6 tiles leave 6 / 2 = 3 copies. A grid
    // of 3 column groups with two row parts would have 3 · 2 = 6 distinct parts and a single copy,
    // so it must not be counted.
    if (is_gemm(c) && c.requirements.inputs[1].format.layout.tiling.axes[1].partitions == 2 &&
        c.requirements.inputs[1].format.layout.order == ElementOrder::Amp(AmpOrder::RightBlocked(64)) &&
        c.requirements.inputs[1].format.layout.tiling.replicas == 3)
      ++k2_count;
  }
  EXPECT_EQ(k2_count, 2u);  // blocks 64 and 128; 32 needs k = 1
}

TEST(OperatorCandidates, RowSplitAgainstReplicatedWeights) {
  const std::vector<OperatorCandidate> list = operator_candidates_for_tile_count(1);
  // The F16 row split with 128 columns keeps 64-column blocks of the right operand, unlike the grid.
  std::size_t row_split_128 = 0;
  // Two properties together identify the row split: runs of 128 output columns, and a right
  // operand laid out exactly as amp_right(64, 1). A grid candidate with 128 columns has another
  // right layout and does not match.
  for (const auto& c : list) {
    if (is_gemm(c) && gemm_dispatch(c).output_column_block == 128 &&
        c.requirements.inputs[1].format.layout == Layout::amp_right(64, 1))
      ++row_split_128;
  }
  EXPECT_EQ(row_split_128, 1u);
  // For C = 1 the grid right operand is replicated on every tile; the row split distributes it.
  const OperatorCandidate grid = amp_grid_gemm_operator_candidate(Precision::F16, 64, 16, 64, {4, 4, 1, false}, 1, false);
  const Layout& replicated = grid.requirements.inputs[1].format.layout;
  EXPECT_EQ(replicated.tiling.replicas, 4);
  EXPECT_EQ(replicated.tiling.axes[1].partitions, 1);
  EXPECT_NE(replicated, Layout::amp_right(64, 4));
  // The output is still divided into R · C = 4 · 1 parts although the right operand is whole on
  // every tile.
  EXPECT_EQ(grid.requirements.output.format.layout, Layout::amp_output_grid(64, 4, 4, 1, false));
}

TEST(OperatorCandidates, FixedCandidatesCloseTheList) {
  const std::vector<OperatorCandidate> list = operator_candidates_for_tile_count(16);
  // Guards the subtraction below, which is unsigned and would wrap on a shorter list.
  ASSERT_GE(list.size(), 6u);
  const OperatorCandidate* fixed = &list[list.size() - 6];
  // This entry takes Output order and produces Left order, the one a normal GEMM expects of its
  // left operand. Since the order changes, it follows the tiling of the input, whereas the next
  // entry follows the whole layout.
  EXPECT_EQ(fixed[0].layout_source, CandidateLayoutSource::InputTiling(0));
  EXPECT_EQ(fixed[0].requirements.inputs[0].format.layout.order, ElementOrder::Amp(AmpOrder::Output));
  EXPECT_EQ(fixed[0].requirements.output.format.layout, Layout::amp_left(64, 16));
  EXPECT_EQ(fixed[1].layout_source, CandidateLayoutSource::InputLayout(0));
  EXPECT_EQ(fixed[1].requirements.output_aliasing, OutputAliasing(OutputAliasing::MayAliasInputs{{0}}));
  EXPECT_EQ(fixed[2].requirements.output.format.precision, Precision::F32);
  // Either of the two inputs may share memory with the result, against input 0 alone for the unary
  // entry above.
  EXPECT_EQ(fixed[3].requirements.output_aliasing, OutputAliasing(OutputAliasing::MayAliasInputs{{0, 1}}));
  EXPECT_EQ(fixed[3].dispatch,
            OperatorDispatch(OperatorDispatch::Pointwise{TileKernelSpec::Add{}, PointwiseInputMapping::BroadcastToOutput}));
  EXPECT_EQ(fixed[4].requirements.inputs[1].format.precision, Precision::F32);
  const OperatorCandidate& attention = fixed[5];
  ASSERT_EQ(attention.requirements.inputs.size(), 3u);
  // The first tiled axis is the third from the end, outside the row and column axes that the GEMM
  // layouts split.
  EXPECT_EQ(attention.requirements.inputs[0].format.layout.tiling.axes[0].axis, TensorAxis::FromEnd(3));
  EXPECT_EQ(attention.requirements.output.format.precision, Precision::F32);
  // Unlike the entries above that may reuse an input, attention needs an output of its own.
  EXPECT_EQ(attention.requirements.output_aliasing, OutputAliasing(OutputAliasing::Fresh{}));
  EXPECT_EQ(attention.dispatch,
            OperatorDispatch(OperatorDispatch::Pointwise{
                TileKernelSpec::FlashAttention{AttentionOptions{}, AccumulationPrecision::F32},
                PointwiseInputMapping::TileLocal}));
  EXPECT_EQ(attention.requirements.inputs[0].alignment, 8u);
}

TEST(OperatorCandidates, DuplicatesDropLaterOccurrences) {
  const OperatorCandidate a = amp_grid_gemm_operator_candidate(Precision::F16, 64, 16, 64, {2, 1, 2, false}, 1, false);
  const OperatorCandidate b = amp_grid_gemm_operator_candidate(Precision::F16, 64, 16, 128, {2, 1, 2, false}, 1, false);
  // Differs from `a` in the layout source alone, which shows that this field takes part in
  // equality.
  OperatorCandidate a_other_source = a;
  a_other_source.layout_source = CandidateLayoutSource::InputLayout(0);
  std::vector<OperatorCandidate> list = {b, a, b, a_other_source, a};
  remove_duplicate_candidates(list);
  // The second `b` and the last `a` go. `b` stays ahead of `a`, so removal neither sorts nor moves
  // the survivors.
  EXPECT_EQ(list, (std::vector<OperatorCandidate>{b, a, a_other_source}));
}

TEST(DefaultOperatorCandidates, TileCountsAndOrder) {
  // No power of two lies below zero, so nothing but the list of zero itself is left.
  const std::vector<OperatorCandidate> zero = default_operator_candidates(0);
  EXPECT_EQ(zero, operator_candidates_for_tile_count(0));
  EXPECT_EQ(default_operator_candidates(1), operator_candidates_for_tile_count(1));

  // 512 is itself a power of two and is not planned twice.
  std::vector<OperatorCandidate> expected;
  // Visits 4, 2 and 1; halving 1 gives 0, which ends the loop.
  for (std::uint16_t t = 4; t >= 1; t /= 2) {
    auto part = operator_candidates_for_tile_count(t);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  // Needed after joining, because each part is free of duplicates only within itself.
  remove_duplicate_candidates(expected);
  EXPECT_EQ(default_operator_candidates(4), expected);

  const std::vector<OperatorCandidate> list = default_operator_candidates(1472);
  EXPECT_GT(list.size(), 1000u);
  EXPECT_LT(list.size(), 1600u);
  EXPECT_EQ(list.front(), operator_candidates_for_tile_count(1472).front());
  // After 1472's own candidates come those of 1024.
  const std::size_t own = operator_candidates_for_tile_count(1472).size();
  EXPECT_EQ(list[own], operator_candidates_for_tile_count(1024).front());
}

}  // namespace
}  // namespace vez_codegen::mid
