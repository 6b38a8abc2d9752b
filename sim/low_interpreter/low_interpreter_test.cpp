#include "sim/low_interpreter/low_interpreter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "sim/low_interpreter/numerical_test_support.hpp"
#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/low/operator_test_support.hpp"

namespace vez_sim {
namespace {

namespace low = vez_codegen::low;
namespace mid = vez_codegen::mid;
using low::testing::ProgramBuilder;
using mid::MidValueId;
using testing::f16_mismatch;
using testing::gemm_budget;
using testing::generated;
using testing::host_attention;
using testing::host_gelu;
using testing::host_gemm;
using testing::host_split_heads;

struct Lowered {
  low::LowProgram program;
  std::string error;
};

Lowered lower(const mid::MidGraph& graph, std::uint16_t tiles) {
  auto program = low::lower_to_tiles(graph, low::testing::config(tiles));
  if (!program) return {{}, vez_base::to_display(program.error())};
  EXPECT_EQ(low::testing::invariant_violations(*program), std::vector<std::string>{});
  return {std::move(*program), {}};
}

// Runs the program on the given inputs and returns the value, or fails the test.
std::vector<float> run(const low::LowProgram& program, const std::vector<std::pair<MidValueId, std::vector<float>>>& inputs,
                       MidValueId output, InterpreterOptions options = {}) {
  LowInterpreter interpreter(program, options);
  for (const auto& [value, data] : inputs) {
    auto written = interpreter.write_value(value, data);
    EXPECT_TRUE(written) << vez_base::to_display(written.error());
  }
  auto ran = interpreter.run();
  EXPECT_TRUE(ran) << vez_base::to_display(ran.error());
  if (!ran) return {};
  auto read = interpreter.read_value(output);
  EXPECT_TRUE(read) << vez_base::to_display(read.error());
  return read ? *read : std::vector<float>{};
}

struct GemmCase {
  std::uint32_t m, k, n;
  std::uint16_t tiles;
  std::uint32_t inner_block, column_block;
};

// Rows of A and C split over the tiles, B's column blocks spread over them: every tile computes its
// rows against every column block, most of them staged from other tiles.
TEST(LowInterpreter, RowSplitGemmMatchesTheHostProduct) {
  for (const GemmCase& c : {GemmCase{64, 128, 256, 4, 64, 64}, GemmCase{48, 192, 128, 2, 64, 64},
                            GemmCase{64, 64, 128, 8, 64, 64}}) {
    ProgramBuilder b;
    const MidValueId a = b.value({c.m, c.k}, mid::Layout::amp_left(64, c.tiles));
    const MidValueId w = b.value({c.k, c.n}, mid::Layout::amp_right(64, c.tiles));
    const MidValueId out = b.value({c.m, c.n}, mid::Layout::amp_output_grid(64, c.tiles, c.tiles, 1, false));
    b.input("a", a);
    b.input("w", w, false, vez_codegen::graph::GraphInputRole::Parameter);
    b.graph.operations.push_back(low::testing::gemm_operation(b, a, w, out, c.inner_block, c.column_block));
    b.graph.outputs = {out};
    const Lowered lowered = lower(b.graph, c.tiles);
    ASSERT_EQ(lowered.error, "");
    const auto av = generated(std::size_t{c.m} * c.k, 1);
    const auto wv = generated(std::size_t{c.k} * c.n, 2);
    const auto got = run(lowered.program, {{a, av}, {w, wv}}, out);
    EXPECT_EQ(f16_mismatch(got, host_gemm(av, wv, c.m, c.k, c.n), gemm_budget(c.k, c.inner_block)), "") << c.m << "x" << c.k << "x" << c.n;
  }
}

// Storage shared by two shards that are live at once shows in the numbers: a staged operand
// panel moved onto the output it is multiplied into spoils the product.
TEST(LowInterpreter, OverlappingLiveShardsSpoilTheResult) {
  ProgramBuilder b;
  const MidValueId a = b.value({64, 128}, mid::Layout::amp_left(64, 4));
  const MidValueId w = b.value({128, 256}, mid::Layout::amp_right(64, 4));
  const MidValueId out = b.value({64, 256}, mid::Layout::amp_output_grid(64, 4, 4, 1, false));
  b.input("a", a);
  b.input("w", w, false, vez_codegen::graph::GraphInputRole::Parameter);
  b.graph.operations.push_back(low::testing::gemm_operation(b, a, w, out, 64, 64));
  b.graph.outputs = {out};
  const Lowered lowered = lower(b.graph, 4);
  ASSERT_EQ(lowered.error, "");
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> window{{0x586E0, 0x80000}};
  auto placement = vez_codegen::place::place_with_standard_ranges(lowered.program, window);
  ASSERT_TRUE(placement) << vez_base::to_display(placement.error());
  const auto av = generated(64 * 128, 1);
  const auto wv = generated(128 * 256, 2);
  const auto product = [&](const vez_codegen::place::Placement& used) {
    LowInterpreter interpreter(lowered.program, used);
    EXPECT_TRUE(interpreter.write_value(a, av));
    EXPECT_TRUE(interpreter.write_value(w, wv));
    EXPECT_TRUE(interpreter.run());
    return interpreter.read_value(out).value_or(std::vector<float>{});
  };
  const auto want = host_gemm(av, wv, 64, 128, 256);
  EXPECT_EQ(f16_mismatch(product(*placement), want, gemm_budget(128, 64)), "");

  const low::LowShardId output = lowered.program.outputs[0].shards[0];
  const std::uint16_t tile = lowered.program.shards[output.value].tile;
  std::optional<low::LowShardId> staged;
  for (const low::LowShard& shard : lowered.program.shards) {
    if (shard.tile == tile && shard.origin.kind() == low::ShardOrigin::Kind::Staging) staged = shard.id;
  }
  ASSERT_TRUE(staged);
  vez_codegen::place::Placement overlapping = *placement;
  overlapping.addresses.set(*staged, placement->addresses.at(output));
  EXPECT_NE(f16_mismatch(product(overlapping), want, gemm_budget(128, 64)), "");
}

mid::MidOperation gelu(const ProgramBuilder& b, MidValueId input, MidValueId output) {
  return b.pointwise({input}, output, mid::PointwiseInputMapping::TileLocal);
}

// GEMM, GeLU from the AMP output straight into the next GEMM's left order, GEMM, GeLU.
TEST(LowInterpreter, MlpChainMatchesTheHostComputation) {
  constexpr std::uint16_t tiles = 64;
  constexpr std::uint32_t m = 64, d = 64, hidden = 128;
  ProgramBuilder b;
  const auto rows_out = mid::Layout::amp_output_grid(64, tiles, tiles, 1, false);
  const MidValueId x = b.value({m, d}, mid::Layout::amp_left(64, tiles));
  const MidValueId up = b.value({d, hidden}, mid::Layout::amp_right(64, tiles));
  const MidValueId down = b.value({hidden, d}, mid::Layout::amp_right(64, tiles));
  const MidValueId h = b.value({m, hidden}, rows_out);
  const MidValueId a = b.value({m, hidden}, mid::Layout::amp_left(64, tiles));
  const MidValueId p = b.value({m, d}, rows_out);
  const MidValueId y = b.value({m, d}, rows_out);
  b.input("x", x);
  b.input("up", up);
  b.input("down", down);
  b.graph.operations = {low::testing::gemm_operation(b, x, up, h, 64, 64), gelu(b, h, a),
                        low::testing::gemm_operation(b, a, down, p, 64, 64), gelu(b, p, y)};
  b.graph.outputs = {y};
  const Lowered lowered = lower(b.graph, tiles);
  ASSERT_EQ(lowered.error, "");
  const auto xv = generated(m * d, 3), upv = generated(d * hidden, 4), downv = generated(hidden * d, 5);
  const auto want = host_gelu(host_gemm(host_gelu(host_gemm(xv, upv, m, d, hidden)), downv, m, hidden, d));
  const auto got = run(lowered.program, {{x, xv}, {up, upv}, {down, downv}}, y, {.poison = true});
  // Each GeLU adds its own F16 rounding to the budget of its input.
  EXPECT_EQ(f16_mismatch(got, want, gemm_budget(hidden, 64, gemm_budget(d, 64) + 2.0) + 2.0), "");
}

// A [batch, rows, channels] activation times a [channels, columns] weight: the output's column
// axis is its third, not the weight's second.
TEST(LowInterpreter, RankThreeActivationTimesRankTwoWeight) {
  constexpr std::uint16_t tiles = 4;
  constexpr std::uint32_t batch = 2, rows = 8, c = 128, n = 128;
  ProgramBuilder b;
  const MidValueId x = b.value({batch, rows, c}, mid::Layout::amp_left(64, tiles));
  const MidValueId w = b.value({c, n}, mid::Layout::amp_right(64, 2));
  const MidValueId y = b.value({batch, rows, n}, mid::Layout::amp_output_grid(64, tiles, tiles, 1, false));
  b.input("x", x);
  b.input("w", w);
  b.graph.operations = {low::testing::gemm_operation(b, x, w, y, 64, 64)};
  b.graph.outputs = {y};
  const Lowered lowered = lower(b.graph, tiles);
  ASSERT_EQ(lowered.error, "");
  const auto xv = generated(batch * rows * c, 6), wv = generated(c * n, 7);
  const auto got = run(lowered.program, {{x, xv}, {w, wv}}, y, {.poison = true});
  EXPECT_EQ(f16_mismatch(got, host_gemm(xv, wv, batch * rows, c, n), gemm_budget(c, 64)), "");
}

// Weights split along the inner dimension: each inner block's panels come from other tiles and
// pass through one buffer per tile and column block.
TEST(LowInterpreter, StreamedGemmMatchesTheHostProduct) {
  constexpr std::uint16_t tiles = 4;
  constexpr std::uint32_t m = 16, k = 256, n = 128;
  ProgramBuilder b;
  const MidValueId x = b.value({m, k}, mid::Layout::amp_left(64, tiles));
  const mid::Layout split_inner{mid::ElementOrder::Amp(mid::AmpOrder::Right),
                                mid::TensorTiling{tiles, 1,
                                                  {low::testing::axis_tiling(mid::TensorAxis::FromEnd(2), 4, 64)}},
                                mid::MemoryClass::Vez21Standard};
  const MidValueId w = b.value({k, n}, split_inner);
  const MidValueId y = b.value({m, n}, mid::Layout::amp_output_grid(64, tiles, tiles, 1, false));
  b.input("x", x);
  b.input("w", w);
  b.graph.operations = {low::testing::gemm_operation(b, x, w, y, 64, 64)};
  b.graph.outputs = {y};
  const Lowered lowered = lower(b.graph, tiles);
  ASSERT_EQ(lowered.error, "");
  const auto xv = generated(m * k, 8), wv = generated(k * n, 9);
  const auto got = run(lowered.program, {{x, xv}, {w, wv}}, y, {.poison = true});
  EXPECT_EQ(f16_mismatch(got, host_gemm(xv, wv, m, k, n), gemm_budget(k, 64)), "");
}

struct ReductionCase {
  std::uint16_t inner_partitions, column_partitions, fan_in;
  mid::MemoryClass output_memory;  // standard memory keeps every partial sum out of the output
};

// The inner dimension split over tile groups, replicas of A serving column blocks, partial sums
// added by a reduction tree and written into the output.
TEST(LowInterpreter, ParallelReductionGemmMatchesTheHostProduct) {
  for (const ReductionCase& c : {ReductionCase{2, 2, 2, mid::MemoryClass::Vez21Interleaved},
                                 ReductionCase{4, 1, 2, mid::MemoryClass::Vez21Standard},
                                 ReductionCase{5, 1, 4, mid::MemoryClass::Vez21Interleaved}}) {
    const std::uint16_t tiles = c.inner_partitions * c.column_partitions;
    const std::uint32_t m = 16, k = 64u * c.inner_partitions, n = 64u * c.column_partitions;
    ProgramBuilder b;
    const mid::Layout left{mid::ElementOrder::Amp(mid::AmpOrder::Left),
                           mid::TensorTiling{tiles, c.column_partitions,
                                             {low::testing::axis_tiling(mid::TensorAxis::FromEnd(1), c.inner_partitions, 64)}},
                           mid::MemoryClass::Vez21Standard};
    const MidValueId x = b.value({m, k}, left);
    const MidValueId w = b.value({k, n}, mid::Layout::amp_right(64, c.column_partitions));
    const MidValueId y = b.value(
        {m, n}, low::testing::with_memory(mid::Layout::amp_output_grid(64, c.column_partitions, 1, c.column_partitions, false),
                                          c.output_memory));
    b.input("x", x);
    b.input("w", w);
    b.graph.operations = {low::testing::gemm_operation(
        b, x, w, y, 64, 64, mid::GemmDistribution::ParallelReduction{1, c.column_partitions, c.inner_partitions, c.fan_in})};
    b.graph.outputs = {y};
    const Lowered lowered = lower(b.graph, tiles);
    ASSERT_EQ(lowered.error, "") << c.inner_partitions;
    const auto xv = generated(m * k, 10), wv = generated(k * n, 11);
    const auto got = run(lowered.program, {{x, xv}, {w, wv}}, y, {.poison = true});
    EXPECT_EQ(f16_mismatch(got, host_gemm(xv, wv, m, k, n),
                           gemm_budget(64, 64) + testing::reduction_levels(c.inner_partitions, c.fan_in)),
              "")
        << c.inner_partitions;
  }
}

TEST(LowInterpreter, SplitHeadsMovesEveryHeadIntoItsRow) {
  constexpr std::uint16_t tiles = 8;
  constexpr std::uint32_t batch = 2, rows = 6, heads = 4, width = 24;
  ProgramBuilder b;
  const MidValueId x = b.value({batch, rows, heads * width},
                               low::testing::row_major(4, {low::testing::axis_tiling(mid::TensorAxis::FromEnd(2), 2, 3),
                                                               low::testing::axis_tiling(mid::TensorAxis::FromStart(0), 2, 1)}));
  const MidValueId r = b.value({batch * heads, rows, width},
                               low::testing::row_major(tiles, {low::testing::axis_tiling(mid::TensorAxis::FromStart(0), 8, 1)}));
  b.input("x", x);
  b.graph.operations = {low::testing::split_heads_operation(b, x, r, heads)};
  b.graph.outputs = {r};
  const Lowered lowered = lower(b.graph, tiles);
  ASSERT_EQ(lowered.error, "");
  const auto xv = generated(batch * rows * heads * width, 12);
  std::vector<float> want(xv.size());
  for (std::uint32_t bh = 0; bh < batch * heads; ++bh) {
    for (std::uint32_t n = 0; n < rows; ++n) {
      for (std::uint32_t w = 0; w < width; ++w) {
        want[(bh * rows + n) * width + w] = xv[((bh / heads) * rows + n) * heads * width + (bh % heads) * width + w];
      }
    }
  }
  EXPECT_EQ(run(lowered.program, {{x, xv}}, r), want);
}

// A head of an odd count of 2-byte channels starts and ends inside words of the input's rows, so
// the pieces sent to other tiles are not whole words on their sending side; other cuts make them
// odd on the receiving side too.
TEST(LowInterpreter, SplitHeadsOfOddWidthReachEveryTile) {
  struct Case {
    std::uint32_t batch, rows, heads, width;
    std::uint16_t input_row_parts;  // the input cut along its rows
    std::uint16_t result_tiles;     // one result row of heads per tile, cyclically
  };
  const Case cases[] = {
      {1, 4, 2, 15, 1, 2},
      {2, 5, 3, 7, 2, 6},
      {1, 3, 5, 1, 3, 5},
      {3, 9, 2, 33, 3, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.batch << "x" << c.rows << " in " << c.heads << " heads of " << c.width);
    const std::uint16_t tiles = std::max<std::uint16_t>(c.input_row_parts, c.result_tiles);
    const std::uint32_t split_rows = c.batch * c.heads;
    ProgramBuilder b;
    const MidValueId x = b.value(
        {c.batch, c.rows, c.heads * c.width},
        low::testing::row_major(c.input_row_parts,
                                {low::testing::axis_tiling(mid::TensorAxis::FromEnd(1), c.input_row_parts,
                                                           (c.rows + c.input_row_parts - 1) / c.input_row_parts)}));
    const std::uint16_t result_parts = static_cast<std::uint16_t>(std::min<std::uint32_t>(split_rows, c.result_tiles));
    const MidValueId r = b.value(
        {split_rows, c.rows, c.width},
        low::testing::row_major(result_parts, {low::testing::axis_tiling(mid::TensorAxis::FromStart(0), result_parts,
                                                                         (split_rows + result_parts - 1) / result_parts)}));
    b.input("x", x);
    b.graph.operations = {low::testing::split_heads_operation(b, x, r, c.heads)};
    b.graph.outputs = {r};
    const Lowered lowered = lower(b.graph, tiles);
    ASSERT_EQ(lowered.error, "");
    const auto xv = generated(c.batch * c.rows * c.heads * c.width, 31);
    std::vector<float> want(xv.size());
    for (std::uint32_t bh = 0; bh < split_rows; ++bh) {
      for (std::uint32_t n = 0; n < c.rows; ++n) {
        for (std::uint32_t w = 0; w < c.width; ++w) {
          want[(bh * c.rows + n) * c.width + w] =
              xv[((bh / c.heads) * c.rows + n) * c.heads * c.width + (bh % c.heads) * c.width + w];
        }
      }
    }
    EXPECT_EQ(run(lowered.program, {{x, xv}}, r, {.poison = true}), want);
  }
}

// A row-major activation rearranged for the GEMM slice by slice: the left slices are gathered on
// each tile, and their padded inner columns (100 of 128) must read as zeros.
TEST(LowInterpreter, GemmOfADeferredRearrangementWithPaddedInnerColumns) {
  constexpr std::uint16_t tiles = 2;
  constexpr std::uint32_t m = 16, k = 100, n = 64;
  ProgramBuilder b;
  const MidValueId x = b.value({m, k}, low::testing::row_major(tiles, {low::testing::axis_tiling(mid::TensorAxis::FromEnd(2), tiles, 1)}));
  const MidValueId left = b.value({m, k}, mid::Layout::amp_left(64, tiles), mid::Precision::F16, x);
  const MidValueId w = b.value({k, n}, mid::Layout::amp_right(64, 1));
  const MidValueId y = b.value({m, n}, mid::Layout::amp_output_grid(64, tiles, tiles, 1, false));
  b.input("x", x);
  b.input("w", w);
  b.graph.operations = {b.conversion(x, left, mid::ConversionDispatch::Intersections, false,
                                     mid::OperandMaterialization::DispatchSlices),
                        low::testing::gemm_operation(b, left, w, y, 64, 64)};
  b.graph.operations[1].operator_plan->requirements.inputs[0].materialization =
      mid::OperandMaterialization::DispatchSlices;
  b.graph.outputs = {y};
  const Lowered lowered = lower(b.graph, tiles);
  ASSERT_EQ(lowered.error, "");
  for (const low::LowShard& shard : lowered.program.shards) {
    if (shard.origin == low::ShardOrigin::Value(left)) ADD_FAILURE() << "the rearrangement was materialized";
  }
  const auto xv = generated(m * k, 20), wv = generated(k * n, 21);
  const auto got = run(lowered.program, {{x, xv}, {w, wv}}, y, {.poison = true});
  EXPECT_EQ(f16_mismatch(got, host_gemm(xv, wv, m, k, n), gemm_budget(k, 64)), "");
}

// A change into an order that no rearrangement kernel writes (every F32 AMP order) is staged, then
// copied in as data only. The GEMM reads the padding of its inner axis as data, so on a poisoned
// card the copied operands' padding must have been zeroed, or the products turn NaN.
TEST(LowInterpreter, OperandsStagedAndCopiedIntoF32OrdersHaveZeroPadding) {
  struct Case {
    std::uint32_t m, k, n;
    bool left_converted, right_converted;
  };
  constexpr std::uint16_t tiles = 2;
  for (const Case& c : {Case{16, 100, 64, true, false}, Case{8, 70, 64, false, true}, Case{32, 130, 128, true, true}}) {
    SCOPED_TRACE(vez_base::format("{} x {} x {}", c.m, c.k, c.n));
    ProgramBuilder b;
    const auto rows = low::testing::row_major(tiles, {low::testing::axis_tiling(mid::TensorAxis::FromEnd(2), tiles, 1)});
    const mid::Layout left_layout = mid::Layout::amp_left(64, tiles);
    const mid::Layout right_layout = mid::Layout::amp_right(64, 1);
    const MidValueId x = b.value({c.m, c.k}, c.left_converted ? rows : left_layout, mid::Precision::F32);
    const MidValueId w = b.value({c.k, c.n}, c.right_converted ? low::testing::row_major(1, {}) : right_layout,
                                 mid::Precision::F32);
    b.input("x", x);
    b.input("w", w);
    MidValueId left = x;
    MidValueId right = w;
    if (c.left_converted) {
      left = b.value({c.m, c.k}, left_layout, mid::Precision::F32, x);
      b.graph.operations.push_back(b.conversion(x, left, mid::ConversionDispatch::Intersections));
    }
    if (c.right_converted) {
      right = b.value({c.k, c.n}, right_layout, mid::Precision::F32, w);
      b.graph.operations.push_back(b.conversion(w, right, mid::ConversionDispatch::Intersections));
    }
    const MidValueId y = b.value({c.m, c.n}, mid::Layout::amp_output_grid(64, tiles, tiles, 1, false), mid::Precision::F32);
    b.graph.operations.push_back(low::testing::gemm_operation(b, left, right, y, 64, 64));
    b.graph.outputs = {y};
    const Lowered lowered = lower(b.graph, tiles);
    ASSERT_EQ(lowered.error, "");
    const auto xv = generated(c.m * c.k, 23), wv = generated(c.k * c.n, 24);
    const auto got = run(lowered.program, {{x, xv}, {w, wv}}, y, {.poison = true});
    EXPECT_EQ(f16_mismatch(got, host_gemm(xv, wv, c.m, c.k, c.n), gemm_budget(c.k, 64)), "");
  }
}

// An AMP output turned into the left order of the next GEMM across tiles, with a leading axis:
// remote pieces must arrive in logical order, and every matrix must be converted.
TEST(LowInterpreter, OutputToLeftRearrangementAcrossTiles) {
  ProgramBuilder b;
  const MidValueId x = b.value({2, 16, 128}, mid::Layout::amp_output_grid(64, 2, 1, 2, false));
  const MidValueId y = b.value({2, 16, 128}, mid::Layout::amp_left(64, 2), mid::Precision::F16, x);
  b.input("x", x);
  b.graph.operations = {b.conversion(x, y, mid::ConversionDispatch::Intersections)};
  b.graph.outputs = {y};
  const Lowered lowered = lower(b.graph, 2);
  ASSERT_EQ(lowered.error, "");
  const auto xv = generated(2 * 16 * 128, 22);
  EXPECT_EQ(run(lowered.program, {{x, xv}}, y, {.poison = true}), xv);
}

// A result in the output order held by one tile and read in the left order by many: the readers
// receive their pieces as stored and unpack them themselves.
TEST(LowInterpreter, OutputOrderOfOneTileRearrangedForManyReaders) {
  struct Case {
    std::vector<std::uint32_t> shape;
    std::vector<mid::AxisTiling> readers;
  };
  using low::testing::axis_tiling;
  const Case cases[] = {
      {{32, 128}, {axis_tiling(mid::TensorAxis::FromEnd(1), 8, 16)}},
      {{2, 16, 96}, {axis_tiling(mid::TensorAxis::FromStart(0), 2, 1), axis_tiling(mid::TensorAxis::FromEnd(1), 3, 32)}},
      {{48, 64}, {axis_tiling(mid::TensorAxis::FromEnd(2), 3, 16), axis_tiling(mid::TensorAxis::FromEnd(1), 2, 32)}},
  };
  for (const Case& c : cases) {
    std::uint16_t tiles = 1;
    for (const mid::AxisTiling& axis : c.readers) tiles = static_cast<std::uint16_t>(tiles * axis.partitions);
    ProgramBuilder b;
    const MidValueId x = b.value(c.shape, low::testing::layout(mid::ElementOrder::Amp(mid::AmpOrder::Output), 1, {}));
    const MidValueId y =
        b.value(c.shape, low::testing::layout(mid::ElementOrder::Amp(mid::AmpOrder::Left), tiles, c.readers),
                mid::Precision::F16, x);
    b.input("x", x);
    b.graph.operations = {b.conversion(x, y, mid::ConversionDispatch::Intersections)};
    b.graph.outputs = {y};
    const Lowered lowered = lower(b.graph, tiles);
    ASSERT_EQ(lowered.error, "") << tiles << " tiles";
    const bool received_as_stored = std::ranges::any_of(lowered.program.shards, [](const low::LowShard& shard) {
      return shard.tile != 0 && shard.tensor.format.layout.order.is_amp(mid::AmpOrder::Kind::Output);
    });
    EXPECT_TRUE(received_as_stored) << tiles << " tiles";
    std::size_t count = 1;
    for (std::uint32_t d : c.shape) count *= d;
    const auto xv = generated(count, 23);
    EXPECT_EQ(run(lowered.program, {{x, xv}}, y, {.poison = true}), xv) << tiles << " tiles";
  }
}

struct AttentionCase {
  std::uint32_t heads, nq, nk, d, dv;
  std::uint16_t query_groups;
  float sharpness;  // queries and keys scaled by it: at 4 the largest scores reach 15 to 20
};

// Keys streamed in blocks of 64 (the last one short), head widths padded to 16, each query block on
// its own tile while key and value blocks arrive from the tiles that hold them. Sharp scores make
// the score roundings count most; a wrong key row or a dropped key block stays far outside the
// budget however sharp the scores.
TEST(LowInterpreter, BlockedAttentionMatchesTheHostComputation) {
  for (const AttentionCase& c :
       {AttentionCase{2, 17, 150, 16, 12, 2, 1.0f}, AttentionCase{4, 9, 64, 72, 72, 1, 1.0f},
        AttentionCase{2, 17, 150, 16, 12, 2, 4.0f}, AttentionCase{3, 12, 100, 40, 24, 2, 4.0f}}) {
    SCOPED_TRACE(vez_base::format("{} heads, {} queries, {} keys, width {}, sharpness {}", c.heads, c.nq, c.nk, c.d,
                                  c.sharpness));
    const std::uint32_t key_blocks = (c.nk + 63) / 64;
    const std::uint32_t padded_d = (c.d + 15) / 16 * 16, padded_dv = (c.dv + 15) / 16 * 16;
    const auto streams = static_cast<std::uint16_t>(c.heads);
    const auto tiles = static_cast<std::uint16_t>(std::max(c.heads * c.query_groups, c.heads * key_blocks));
    ProgramBuilder b;
    const MidValueId q = b.value({c.heads, c.nq, c.d}, mid::Layout::attention_query(streams, c.query_groups));
    const MidValueId k = b.value({c.heads, c.nk, c.d}, mid::Layout::attention_key_value(
                                                           mid::AmpOrder::TransposedRight, streams, key_blocks));
    const MidValueId v = b.value({c.heads, c.nk, c.dv}, mid::Layout::attention_key_value(
                                                            mid::AmpOrder::RightBlocked(64), streams, key_blocks));
    const MidValueId o = b.value({c.heads, c.nq, c.dv}, mid::Layout::attention_output(streams, c.query_groups),
                                 mid::Precision::F32);
    b.input("q", q);
    b.input("k", k);
    b.input("v", v);
    const std::uint32_t query_rows = (c.nq + c.query_groups - 1) / c.query_groups;
    b.graph.operations = {low::testing::attention_operation(b, q, k, v, o, query_rows, padded_d, padded_dv)};
    b.graph.outputs = {o};
    const Lowered lowered = lower(b.graph, tiles);
    ASSERT_EQ(lowered.error, "");
    auto sharpened = [&](std::vector<float> x) {
      for (float& e : x) e = vez_base::round_to_f16(c.sharpness * e);
      return x;
    };
    const auto qv = sharpened(generated(std::size_t{c.heads} * c.nq * c.d, 13 + c.d));
    const auto kv = sharpened(generated(std::size_t{c.heads} * c.nk * c.d, 14 + c.d));
    const auto vv = generated(std::size_t{c.heads} * c.nk * c.dv, 15 + c.d);
    const auto got = run(lowered.program, {{q, qv}, {k, kv}, {v, vv}}, o, {.poison = true});
    const double budget = testing::blocked_attention_budget({qv, kv, vv, c.heads, c.nq, c.nk, c.d, c.dv});
    EXPECT_EQ(f16_mismatch(got, host_attention(qv, kv, vv, c.heads, c.nq, c.nk, c.d, c.dv), budget), "");

    // The key row that query 0 of head 0 weighs most, replaced by its neighbour.
    std::uint32_t top = 0;
    float best = -std::numeric_limits<float>::infinity();
    for (std::uint32_t j = 0; j < c.nk; ++j) {
      float dot = 0.0f;
      for (std::uint32_t t = 0; t < c.d; ++t) dot += qv[t] * kv[std::size_t{j} * c.d + t];
      if (dot > best) best = dot, top = j;
    }
    auto wrong_key = kv;
    std::copy_n(kv.begin() + std::size_t{(top + 1) % c.nk} * c.d, c.d, wrong_key.begin() + std::size_t{top} * c.d);
    EXPECT_NE(f16_mismatch(got, host_attention(qv, wrong_key, vv, c.heads, c.nq, c.nk, c.d, c.dv), budget), "");
    if (key_blocks > 1) {  // the first key block left out
      const std::uint32_t kept = c.nk - 64;
      std::vector<float> kd, vd;
      auto without_first_block = [&](const std::vector<float>& x, std::uint32_t width, std::vector<float>& out) {
        for (std::size_t h = 0; h < c.heads; ++h) {
          out.insert(out.end(), x.begin() + (h * c.nk + 64) * width, x.begin() + (h + 1) * c.nk * width);
        }
      };
      without_first_block(kv, c.d, kd);
      without_first_block(vv, c.dv, vd);
      EXPECT_NE(f16_mismatch(got, host_attention(qv, kd, vd, c.heads, c.nq, kept, c.d, c.dv), budget), "");
    }
  }
}

// Query, key and value projections whose split into heads is fused into the attention: the
// attention gathers its operands from the projections' outputs.
// A head width of 72 is padded to 80 in the query and key buffers.
void projected_attention(std::uint32_t channels) {
  constexpr std::uint16_t tiles = 8, heads = 4, query_groups = 2, key_blocks = 2;
  constexpr std::uint32_t rows = 80;
  const std::uint32_t width = channels / heads, padded = (width + 15) / 16 * 16;
  ProgramBuilder b;
  const MidValueId x = b.value({1, rows, channels}, mid::Layout::amp_left(64, tiles));
  b.input("x", x);
  const mid::Layout split_layouts[] = {
      mid::Layout::attention_query(heads, query_groups),
      mid::Layout::attention_key_value(mid::AmpOrder::TransposedRight, heads, key_blocks),
      mid::Layout::attention_key_value(mid::AmpOrder::RightBlocked(64), heads, key_blocks)};
  std::vector<MidValueId> weights, projected, split;
  for (int i = 0; i < 3; ++i) {
    // Spread over four tiles: three 288 × 288 weights on one tile would not fit its memory.
    weights.push_back(b.value({channels, channels}, mid::Layout::amp_right(64, 4)));
    b.input(vez_base::format("w{}", i), weights.back());
    projected.push_back(b.value({1, rows, channels}, mid::Layout::amp_output_grid(64, tiles, tiles, 1, false)));
    split.push_back(b.value({heads, rows, width}, split_layouts[i]));
  }
  const MidValueId out = b.value({heads, rows, width}, mid::Layout::attention_output(heads, query_groups),
                                 mid::Precision::F32);
  const auto transform = mid::DeferredTransform{mid::DeferredTransform::SplitLastAxisIntoLeading{heads}};
  mid::MidOperation attention = low::testing::attention_operation(b, split[0], split[1], split[2], out,
                                                                  rows / query_groups, padded, padded);
  for (int i = 0; i < 3; ++i) {
    b.graph.operations.push_back(low::testing::gemm_operation(b, x, weights[i], projected[i], 64, 64));
    mid::MidOperation heads_op = low::testing::split_heads_operation(b, projected[i], split[i], heads);
    heads_op.operator_plan->deferred_output = mid::DeferredOutputPlan{0, transform, 0};
    b.graph.operations.push_back(std::move(heads_op));
    attention.operator_plan->deferred_inputs[i] = mid::DeferredInputPlan{split[i], projected[i], transform};
  }
  b.graph.operations.push_back(std::move(attention));
  b.graph.outputs = {out};
  const Lowered lowered = lower(b.graph, tiles);
  ASSERT_EQ(lowered.error, "");
  for (const low::LowShard& shard : lowered.program.shards) {
    if (shard.origin.kind() == low::ShardOrigin::Kind::Value && shard.origin.payload() == split[0].value) {
      ADD_FAILURE() << "the query's head split was materialized";
      break;
    }
  }

  const auto xv = generated(rows * channels, 16);
  std::vector<std::pair<MidValueId, std::vector<float>>> inputs{{x, xv}};
  std::vector<std::vector<float>> per_head;
  for (int i = 0; i < 3; ++i) {
    // Weights of the usual 1/sqrt(channels) size keep the scores small enough that rounding them
    // to F16 (as the score buffer does) stays within F16 tolerance of the f32 reference.
    std::vector<float> w = generated(channels * channels, 17 + i);
    for (float& v : w) v = vez_base::round_to_f16(v / std::sqrt(static_cast<float>(channels)));
    inputs.emplace_back(weights[i], std::move(w));
    per_head.push_back(host_split_heads(host_gemm(xv, inputs.back().second, rows, channels, channels), rows, heads, width));
  }
  const auto got = run(lowered.program, inputs, out, {.poison = true});
  const auto want = host_attention(per_head[0], per_head[1], per_head[2], heads, rows, rows, width, width);
  const double projection = gemm_budget(channels, 64);
  const double budget = testing::blocked_attention_budget(
      {per_head[0], per_head[1], per_head[2], heads, rows, rows, width, width, {}, projection, projection, projection});
  EXPECT_EQ(f16_mismatch(got, want, budget), "") << channels;
}

TEST(LowInterpreter, ProjectedAttentionWithFusedHeadSplits) {
  projected_attention(64);
  projected_attention(288);
}

}  // namespace
}  // namespace vez_sim
