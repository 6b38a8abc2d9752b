/*
 * Checks how a base GEMM candidate is turned into further ones: parallel reductions, which cut K
 * as well as rows and columns, and independent storage of a parameter on its own grid of tiles.
 * Small helpers build the base, the F16 operand types and the configuration that the derivation
 * functions take. For reductions the tests go from the list of designs, through the candidates of
 * one orientation, to the combined list. Many results are compared with whole literal layouts, so
 * a different stride, padding or tile count fails. Bases that do not qualify must give an empty
 * list.
 */
#include "vez_codegen/mid/derived_gemm_candidates.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vez_codegen/mid/operator_candidates.hpp"

namespace vez_codegen::mid {
namespace {

// A column-split F16 GEMM candidate over T tiles, whose output columns are split T ways.
OperatorCandidate column_split(std::uint16_t tiles, std::uint32_t columns = 64, Precision p = Precision::F16) {
  // The grid is one row group by as many column groups as tiles, so the base itself cuts neither
  // rows nor K.
  return amp_grid_gemm_operator_candidate(p, 64, 16, columns, {tiles, 1, tiles, false}, 1, false);
}

// Both operands get the same one-tile left layout; the tests vary only the shapes.
std::vector<TensorType> operands(std::vector<std::uint32_t> left, std::vector<std::uint32_t> right) {
  const TensorFormat f16{Precision::F16, Layout::amp_left(64, 1)};
  return {TensorType{TensorShape{std::move(left)}, f16}, TensorType{TensorShape{std::move(right)}, f16}};
}

PipelineConfig config(std::uint16_t tiles, std::uint64_t beam_width) {
  PipelineConfig c;
  c.tile_count = tiles;
  c.beam_width = beam_width;
  return c;
}

// Leaving the stride out keeps it absent in the result. That matters in the comparisons below,
// because an absent stride and an explicit one of equal value are different layouts.
AxisTiling tiling(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block, Padding padding,
                  std::optional<std::uint16_t> stride = std::nullopt) {
  return AxisTiling{TensorAxis::FromEnd(from_end), partitions, block, padding, stride};
}

TEST(ParallelReduction, DesignsOfASmallGemm) {
  // T = 4, K = 64 (4 blocks of 16), M = 16, N = 32 (2 blocks). (J 1, I 4) needs more exchange
  // than the cheaper (J 2, I 2) and drops; (I 3) leaves a K part empty.
  const auto inputs = operands({16, 64}, {64, 32});
  // The last three numbers are the row, column and inner partitions. Both designs fill 4 tiles,
  // and neither beats the other: the first takes fewer cycles (598 against 1068), the second less
  // exchange (36 against 50), so a wide beam keeps both.
  const std::vector<ReductionDesign> expected = {{598, 50, 2560, 0, 1, 2, 2}, {1068, 36, 3072, 0, 2, 1, 2}};
  EXPECT_EQ(parallel_reduction_designs(column_split(4), inputs, config(4, 64), GemmOrientation::Normal), expected);
  // Beam width 0 keeps only the design with the fewest cycles.
  EXPECT_EQ(parallel_reduction_designs(column_split(4), inputs, config(4, 0), GemmOrientation::Normal),
            std::vector<ReductionDesign>{expected[0]});

  // Beam width 0 leaves the single 1 x 2 x 2 design, so the two candidates expected here differ in
  // how they load the weights and not in their partitions.
  const std::vector<OperatorCandidate> candidates =
      parallel_reduction_candidates_for_orientation(column_split(4), inputs, config(4, 0), GemmOrientation::Normal);
  ASSERT_EQ(candidates.size(), 2u);
  const OperatorRequirements& r = candidates[0].requirements;
  // K = 64 is cut into two parts of 32. The default stride equals the 2 replicas, so tiles 0 and 1
  // both hold K part 0 and tiles 2 and 3 hold part 1: each column part needs its own copy of the
  // left operand.
  EXPECT_EQ(r.inputs[0].format.layout,
            (Layout{ElementOrder::Amp(AmpOrder::Left),
                    TensorTiling{4, 2, {tiling(1, 2, 32, Padding::Zero), tiling(2, 1, 1, Padding::Reject)}},
                    MemoryClass::Vez21Standard}));
  // Columns step with every tile and the K part with every second one, its default stride being 1
  // x 2. Tile 3 thus holds columns 16 to 31 of K rows 32 to 63, which matches the K part it has of
  // the left operand.
  EXPECT_EQ(r.inputs[1].format.layout,
            (Layout{ElementOrder::Amp(AmpOrder::RightBlocked(32)),
                    TensorTiling{4, 1, {tiling(1, 2, 16, Padding::Zero, 1), tiling(2, 2, 32, Padding::Zero)}},
                    MemoryClass::Vez21Standard}));
  // The output sits on 2 tiles, not 4: the partial sums of the two K parts are reduced into one
  // result for each column part.
  EXPECT_EQ(r.output.format.layout, Layout::amp_output_grid(16, 2, 1, 2, false));
  EXPECT_EQ(r.memory_relations, column_split(4).requirements.memory_relations);
  const auto& gemm = std::get<OperatorDispatch::BlockedGemm>(candidates[0].dispatch);
  // These follow from the cuts: 64 / 2 = 32 for K and 32 / 2 = 16 for the output columns.
  EXPECT_EQ(gemm.inner_block, 32u);
  EXPECT_EQ(gemm.output_column_block, 16u);
  EXPECT_EQ(gemm.distribution, GemmDistribution(GemmDistribution::ParallelReduction{1, 2, 2, 2}));
  EXPECT_EQ(std::get<TileKernelSpec::Gemm>(gemm.accumulate).mode, GemmKernelMode::Accumulate);
  EXPECT_EQ(std::get<TileKernelSpec::Gemm>(gemm.accumulate).inner_block, 32u);
  EXPECT_EQ(std::get<TileKernelSpec::Gemm>(gemm.initialize).weights, GemmWeightLoad::Standard);
  // The second copy of the design loads interleaved weights.
  EXPECT_EQ(candidates[1].requirements.inputs[1].format.layout.memory_class, MemoryClass::Vez21Interleaved);
  EXPECT_EQ(std::get<TileKernelSpec::Gemm>(std::get<OperatorDispatch::BlockedGemm>(candidates[1].dispatch).initialize).weights,
            GemmWeightLoad::Interleaved);
}

TEST(ParallelReduction, SwappedDesignsAndOrder) {
  const auto inputs = operands({16, 64}, {64, 32});
  const std::vector<OperatorCandidate> swapped =
      parallel_reduction_candidates_for_orientation(column_split(4), inputs, config(4, 0), GemmOrientation::Swapped);
  // Stops here on an empty list, since the lines below read the first element.
  ASSERT_FALSE(swapped.empty());
  const OperatorRequirements& r = swapped[0].requirements;
  // Swapping exchanges the roles of the operands: the left input now takes the blocked right-hand
  // order and must be complete, while the weights take the left-hand order and arrive in dispatch
  // slices.
  EXPECT_TRUE(r.inputs[0].format.layout.order.is_amp(AmpOrder::Kind::TransposedRightBlocked));
  EXPECT_EQ(r.inputs[0].materialization, OperandMaterialization::Complete);
  EXPECT_EQ(r.inputs[1].format.layout.order, ElementOrder::Amp(AmpOrder::TransposedLeft));
  EXPECT_EQ(r.inputs[1].materialization, OperandMaterialization::DispatchSlices);
  EXPECT_EQ(r.output.format.layout.order, ElementOrder::Amp(AmpOrder::TransposedOutput));
  // The one relation left ties the output to the weights, where the normal orientation keeps the
  // relations of its base.
  EXPECT_EQ(r.memory_relations,
            (std::vector<MemoryRelation>{MemoryRelation::DistinctElements{{MemoryOperand::Output, MemoryOperand::Input(1)}}}));
  EXPECT_EQ(std::get<OperatorDispatch::BlockedGemm>(swapped[0].dispatch).orientation, GemmOrientation::Swapped);

  // The combined list holds the normal candidates first and the swapped ones after them; the
  // comparison is by order as well as content.
  std::vector<OperatorCandidate> both =
      parallel_reduction_candidates_for_orientation(column_split(4), inputs, config(4, 0), GemmOrientation::Normal);
  both.insert(both.end(), swapped.begin(), swapped.end());
  EXPECT_EQ(parallel_reduction_candidates(column_split(4), inputs, config(4, 0)), both);
}

TEST(ParallelReduction, SigLipSizedFrontIsStrict) {
  const auto inputs = operands({729, 1152}, {1152, 4304});
  const std::vector<ReductionDesign> designs =
      parallel_reduction_designs(column_split(1472), inputs, config(1472, 64), GemmOrientation::Normal);
  // An empty list would let both loops below pass without checking anything.
  ASSERT_FALSE(designs.empty());
  for (std::size_t i = 1; i < designs.size(); ++i) {
    // Going down the list, each design must save exchange strictly, while its cycles may stay
    // equal but not drop. A design with no less exchange than the one before it would be dominated
    // and should have been dropped.
    EXPECT_LT(designs[i].exchange_blocks, designs[i - 1].exchange_blocks);
    EXPECT_GE(designs[i].estimated_cycles, designs[i - 1].estimated_cycles);
  }
  for (const ReductionDesign& d : designs) {
    // A design may leave tiles idle, so the product is bounded by the tile count and need not
    // equal it.
    EXPECT_LE(std::uint32_t{d.row_partitions} * d.column_partitions * d.inner_partitions, 1472u);
    EXPECT_LE(d.peak_bytes, 588'064u);
  }
}

// The exchange moves whole words, and a swapped design's weight and output keep every row
// partition's rows unpadded and contiguous: each partition of F16 rows must be even. Where single
// rows would leave odd partitions the rows are split in pairs. Attention projection widths (72 per
// head) at random token and tile counts; 13 heads (936 wide) at 192 tiles is one whose cheapest
// designs split the rows 8 ways, 117 single rows each.
TEST(ParallelReduction, SwappedRowPartitionsHoldWholeWords) {
  // The seed is fixed and the standard defines this generator's sequence, so every run tries the
  // same shapes.
  std::mt19937 random(23);
  struct Shape {
    std::uint32_t tokens, width;
    std::uint16_t tiles;
  };
  std::vector<Shape> shapes{{729, 936, 192}};
  for (int i = 0; i < 24; ++i) {
    // Tokens range from 64 to 763, widths over the multiples of 72 up to 1152, and tiles over the
    // multiples of 64 up to 512. The braces evaluate left to right, which keeps the order of the
    // draws fixed too.
    shapes.push_back({64 + static_cast<std::uint32_t>(random() % 700), 72 * (1 + static_cast<std::uint32_t>(random() % 16)),
                      static_cast<std::uint16_t>(64 * (1 + random() % 8))});
  }
  // What the kernel of a swapped design treats as rows is the last dimension of the weights and
  // the output. A layout that does not name that dimension yields the default tiling, one
  // partition with blocks of 1.
  auto row_axis = [](const Layout& layout) {
    for (const AxisTiling& a : layout.tiling.axes) {
      if (a.axis == TensorAxis::FromEnd(1)) return a;
    }
    return AxisTiling{};
  };
  for (const Shape& s : shapes) {
    const auto inputs = operands({s.tokens, s.width}, {s.width, s.width});
    const std::vector<OperatorCandidate> candidates = parallel_reduction_candidates_for_orientation(
        column_split(s.tiles), inputs, config(s.tiles, 8), GemmOrientation::Swapped);
    // Every design is offered, in both weight loads.
    EXPECT_EQ(candidates.size(),
              2 * parallel_reduction_designs(column_split(s.tiles), inputs, config(s.tiles, 8), GemmOrientation::Swapped).size());
    for (const OperatorCandidate& c : candidates) {
      const AxisTiling rows = row_axis(c.requirements.output.format.layout);
      const AxisTiling weight_rows = row_axis(c.requirements.inputs[1].format.layout);
      // Weights and output must cut the rows alike, or a tile would produce rows other than those
      // it holds weights for.
      EXPECT_EQ(weight_rows.partitions, rows.partitions);
      EXPECT_EQ(weight_rows.block_size, rows.block_size);
      // These stop the test before a zero divisor is reached, and make the block count below
      // exact.
      ASSERT_GT(rows.partitions, 0);
      ASSERT_GT(rows.block_size, 0u);
      ASSERT_EQ(s.width % rows.block_size, 0u);
      const std::uint32_t blocks = s.width / rows.block_size;
      // An uneven split gives some partitions one block more than others, so both sizes are tried.
      // For 936 rows over 8 partitions, single rows give 117 each, which is odd; pairs give 468
      // blocks, so partitions take 58 or 59 of them, 116 or 118 rows, both even.
      for (std::uint32_t taken : {blocks / rows.partitions, blocks / rows.partitions + (blocks % rows.partitions ? 1 : 0)}) {
        EXPECT_EQ(taken * rows.block_size % 2, 0u)
            << s.width << " rows over " << rows.partitions << " at " << s.tiles << " tiles";
      }
    }
  }
}

TEST(ParallelReduction, BasesThatDeriveNothing) {
  const auto inputs = operands({16, 64}, {64, 32});
  OperatorCandidate staged = column_split(4);
  staged.requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
  OperatorCandidate interleaved = column_split(4);
  interleaved.requirements.inputs[1].format.layout.memory_class = MemoryClass::Vez21Interleaved;
  struct Case {
    const char* name;
    OperatorCandidate base;
    std::vector<TensorType> inputs;
  };
  // Each case departs in one respect from the base and inputs that do yield candidates in the
  // tests above, so an empty result can be put down to that one property.
  const Case cases[] = {
      {"K of one block of 16", column_split(4), operands({16, 16}, {16, 32})},
      {"128 output columns", column_split(4, 128), inputs},
      {"F32 multiply", column_split(4, 64, Precision::F32), inputs},
      {"weights staged like remote ones", staged, inputs},
      {"interleaved weights", interleaved, inputs},
      {"rows split, columns whole", amp_grid_gemm_operator_candidate(Precision::F16, 64, 16, 64, {4, 4, 1, false}, 1, false), inputs},
      {"one input", column_split(4), {inputs[0]}},
  };
  for (const Case& c : cases) EXPECT_TRUE(parallel_reduction_candidates(c.base, c.inputs, config(4, 8)).empty()) << c.name;
}

TEST(IndependentParameterStorage, GridOfOneBlockPerTile) {
  // rb = 18 and cb = 68 on 1472 tiles: one block per tile on 18 x 68 = 1224 tiles.
  const OperatorCandidate base =
      amp_grid_gemm_operator_candidate(Precision::F16, 64, 16, 64, {1472, 1472, 1, false}, 1472, false);
  // The derivation applies to weights in blocked order, so this confirms the premise before the
  // result is judged.
  ASSERT_TRUE(base.requirements.inputs[1].format.layout.order.is_amp(AmpOrder::Kind::RightBlocked));
  const auto inputs = operands({1472, 1152}, {1152, 4352});
  const std::vector<OperatorCandidate> out = independent_parameter_storage(base, inputs, 1, config(1472, 64));
  ASSERT_EQ(out.size(), 1u);
  // Starting from a copy of the base and replacing one layout means the comparison also proves
  // that everything else in the candidate is left alone.
  OperatorCandidate expected = base;
  // Columns have stride 1 and rows the default stride 68, so tile t holds column block t mod 68 of
  // row block t / 68; tile 69 has block 1 of both. The other 248 tiles stay out of the layout.
  expected.requirements.inputs[1].format.layout =
      Layout{ElementOrder::Amp(AmpOrder::RightBlocked(64)),
             TensorTiling{1224, 1, {tiling(1, 68, 64, Padding::Zero, 1), tiling(2, 18, 64, Padding::Zero)}},
             MemoryClass::Vez21Standard};
  EXPECT_EQ(out[0], expected);

  // Fewer tiles than blocks: the grid with the fewest blocks a tile, then the most tiles.
  const auto small = independent_parameter_storage(base, inputs, 1, config(16, 64));
  ASSERT_EQ(small.size(), 1u);
  // Columns come first in the axes, so the first entry is g and the second d. The 81 blocks a tile
  // narrowly beat other grids: 3 x 5 gives 6 x 14 = 84 and 4 x 4 gives 5 x 17 = 85.
  const auto& axes = small[0].requirements.inputs[1].format.layout.tiling.axes;
  // Over d x g <= 16 tiles, ceil(18 / d) x ceil(68 / g) is smallest at d = 2, g = 8: 9 x 9 blocks.
  EXPECT_EQ(axes[0].partitions, 8);
  EXPECT_EQ(axes[1].partitions, 2);
}

TEST(IndependentParameterStorage, NoCandidate) {
  const OperatorCandidate blocked =
      amp_grid_gemm_operator_candidate(Precision::F16, 64, 16, 64, {8, 8, 1, false}, 8, false);
  // One row group by 8 column groups leaves the weights in the plain right-hand order, in contrast
  // to the base above with its 8 row groups.
  const OperatorCandidate unblocked = amp_grid_gemm_operator_candidate(Precision::F16, 64, 16, 64, {8, 1, 8, false}, 1, false);
  const auto inputs = operands({8, 128}, {128, 256});
  struct Case {
    const char* name;
    std::vector<OperatorCandidate> actual;
  };
  // The derivation runs while this table is being built, so a crash on a zero extent would come
  // before any case name is printed.
  const Case cases[] = {
      {"weights in Amp(Right) order", independent_parameter_storage(unblocked, inputs, 1, config(8, 1))},
      {"input index out of range", independent_parameter_storage(blocked, inputs, 2, config(8, 1))},
      {"left operand is not blocked", independent_parameter_storage(blocked, inputs, 0, config(8, 1))},
      // No grid forms from a zero extent or tile count; there is no smallest grid to take.
      {"K of 0", independent_parameter_storage(blocked, operands({8, 0}, {0, 256}), 1, config(8, 1))},
      {"N of 0", independent_parameter_storage(blocked, operands({8, 128}, {128, 0}), 1, config(8, 1))},
      {"no tiles", independent_parameter_storage(blocked, inputs, 1, config(0, 1))},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.actual.empty()) << c.name;
}

}  // namespace
}  // namespace vez_codegen::mid
