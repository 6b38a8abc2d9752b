/*
 * Lowers small graphs of one operation to a whole tile program and checks the work each tile gets.
 * Most tests build values with a ProgramBuilder, attach a pointwise operation, lower it with as
 * many tiles as the layouts need, and compare operands, exchanges and shard origins. The failing
 * cases call lower_to_tiles directly, so that the error itself can be compared. The expected ids
 * rest on order: shards are numbered value by value as the values were added, and kernel runs by
 * output shard.
 */
#include <gtest/gtest.h>

#include "vez_codegen/low/test_support.hpp"

namespace vez_codegen::low {
namespace {

using mid::PointwiseInputMapping;
using mid::TensorAxis;
using testing::axis_tiling;
using testing::row_major;

// The reference points into `program`, which has to outlive it.
const std::vector<ShardView>& operand_views(const LowProgram& program, std::size_t run, std::size_t operand) {
  return program.kernel_runs[run].operands[operand].views;
}

TEST(PointwiseLowering, TileLocalReadsInPlace) {
  testing::ProgramBuilder b;
  // 32 rows in four parts of 8: part t holds rows 8t to 8t + 8.
  const mid::Layout split = row_major(4, {axis_tiling(TensorAxis::FromStart(0), 4, 8)});
  const auto x = b.value({32, 16}, split);
  const auto y = b.value({32, 16}, split);
  b.graph.operations = {b.pointwise({x}, y, PointwiseInputMapping::TileLocal, 0)};
  b.graph.outputs = {y};
  const LowProgram program = testing::lower_checked(b.graph, testing::config(4));
  EXPECT_TRUE(program.exchange_phases.empty());
  ASSERT_EQ(program.kernel_runs.size(), 4u);
  for (std::uint16_t t = 0; t < 4; ++t) {
    // Runs are made in the order of the output shards, and shard t lies on tile t, so the run
    // index equals the tile.
    EXPECT_EQ(program.tile_work[t].work, std::vector<TileWork>{TileWork::Kernel(t)});
    EXPECT_EQ(operand_views(program, t, 0), std::vector<ShardView>{program.shards[t].full_view()});
    // x was added first and owns shards 0 to 3; y owns 4 to 7.
    EXPECT_EQ(program.kernel_runs[t].output, program.shards[4 + t].full_view());
  }
  // The first and the last tile run the same kernel for the same reason, so one metadata object
  // serves both.
  EXPECT_EQ(program.kernel_runs[0].metadata.get(), program.kernel_runs[3].metadata.get());
}

// An output [2, 12, 32] cut into three parts along its middle axis, and a bias of the last axis.
struct Broadcast : ::testing::Test {
  testing::ProgramBuilder b;
  mid::MidValueId x, bias, y;

  // Takes only the bias from the test. The bias is the second input, which is why the tests look
  // at operand 1.
  void build(std::vector<std::uint32_t> bias_shape, mid::Layout bias_layout) {
    const mid::Layout split = row_major(3, {axis_tiling(TensorAxis::FromStart(1), 3, 4)});
    x = b.value({2, 12, 32}, split);
    bias = b.value(std::move(bias_shape), std::move(bias_layout));
    y = b.value({2, 12, 32}, split);
    b.graph.operations = {b.pointwise({x, bias}, y, PointwiseInputMapping::BroadcastToOutput, 0)};
    b.graph.outputs = {y};
  }
};

TEST_F(Broadcast, RemoteBiasIsStagedThroughOneExchange) {
  build({32}, row_major(1, {}));
  const LowProgram program = testing::lower_checked(b.graph, testing::config(3));
  // Tiles 1 and 2 each stage the whole bias; one source view feeds both.
  ASSERT_EQ(program.exchange_phases.size(), 1u);
  const ExchangePhase& phase = program.exchange_phases[0];
  EXPECT_EQ(phase.provenance.reason, WorkReason::OperatorInputs());
  EXPECT_EQ(phase.provenance.value, std::nullopt);
  // Both remote tiles ask for the same view, so their requests merge into one exchange with two
  // destinations.
  ASSERT_EQ(phase.exchanges.size(), 1u);
  const LowShardId bias_shard = program.values[bias.value].shards[0];
  EXPECT_EQ(phase.exchanges[0].source, (ShardView{bias_shard, {{0, 0, 32, 32}}}));
  ASSERT_EQ(phase.exchanges[0].destinations.size(), 2u);
  for (std::uint16_t t = 0; t < 3; ++t) {
    EXPECT_EQ(program.tile_work[t].work, (std::vector<TileWork>{TileWork::Exchange({0}), TileWork::Kernel(t)}));
    const ShardView& bias_view = operand_views(program, t, 1)[0];
    EXPECT_EQ(program.shards[bias_view.shard.value].tile, t);
    // The bias lies on tile 0, which reads the value's own shard; the other two read staging
    // copies.
    EXPECT_EQ(program.shards[bias_view.shard.value].origin.kind(),
              t == 0 ? ShardOrigin::Kind::Value : ShardOrigin::Kind::Staging);
  }
}

TEST_F(Broadcast, BiasViewNarrowsToTheOutputColumns) {
  // The bias is cut in two along its columns: shard k holds columns 16k..16k+16 on tile k.
  build({1, 32}, row_major(2, {axis_tiling(TensorAxis::FromEnd(1), 2, 16)}));
  // Cut the output by columns as well, so that each output shard needs one half.
  const mid::Layout by_columns = row_major(2, {axis_tiling(TensorAxis::FromEnd(1), 2, 16)});
  b.graph.values[x.value].tensor_type.format.layout = by_columns;
  b.graph.values[y.value].tensor_type.format.layout = by_columns;
  // Built anew after the layouts have changed, as the operation from build() was made while x and
  // y were still cut in three.
  b.graph.operations = {b.pointwise({x, bias}, y, PointwiseInputMapping::BroadcastToOutput, 0)};
  const LowProgram program = testing::lower_checked(b.graph, testing::config(2));
  // Each half of the bias already lies on the tile whose output columns need it.
  EXPECT_TRUE(program.exchange_phases.empty());
  const ShardView& second = operand_views(program, 1, 1)[0];
  // Size-1 axis: always 0..1; column axis: the output's 16..32 without padding.
  EXPECT_EQ(second, (ShardView{program.values[bias.value].shards[1], {{0, 0, 1, 1}, {1, 16, 32, 32}}}));
}

TEST_F(Broadcast, UncoverableBiasFails) {
  // A bias of rank 4 can't be aligned with an output of rank 3.
  build({3, 2, 12, 32}, row_major(1, {}));
  EXPECT_EQ(lower_to_tiles(b.graph, testing::config(3)),
            std::unexpected(LowLoweringError{LowLoweringError::InvalidOperatorPlan{}}));
  testing::ProgramBuilder narrow;
  const mid::Layout whole = row_major(1, {});
  const auto in = narrow.value({4, 32}, whole);
  // 16 columns cover neither the 32 of the output nor count as a size-1 axis, so no view is found
  // although everything lies on one tile.
  const auto half = narrow.value({16}, whole);
  const auto out = narrow.value({4, 32}, whole);
  narrow.graph.operations = {narrow.pointwise({in, half}, out, PointwiseInputMapping::BroadcastToOutput)};
  EXPECT_EQ(lower_to_tiles(narrow.graph, testing::config(1)),
            std::unexpected(LowLoweringError{LowLoweringError::InvalidOperatorPlan{}}));
}

TEST(PointwiseLowering, EmptyOutputShardsProduceNothing) {
  testing::ProgramBuilder b;
  // Two blocks of 4 rows over 4 parts: parts 2 and 3 hold nothing.
  const mid::Layout split = row_major(4, {axis_tiling(TensorAxis::FromStart(0), 4, 4)});
  const auto x = b.value({8, 16}, split);
  const auto y = b.value({8, 16}, split);
  b.graph.operations = {b.pointwise({x}, y, PointwiseInputMapping::TileLocal)};
  const LowProgram program = testing::lower_checked(b.graph, testing::config(4));
  // Rows 0 to 4 and 4 to 8 make two runs; the tiles of the empty parts get no work at all.
  EXPECT_EQ(program.kernel_runs.size(), 2u);
  EXPECT_TRUE(program.tile_work[2].work.empty());
}

TEST(OperatorLowering, DispatchErrors) {
  testing::ProgramBuilder b;
  const mid::Layout whole = row_major(1, {});
  const auto x = b.value({4, 32}, whole);
  const auto y = b.value({4, 32}, whole);
  mid::MidOperation planless = b.pointwise({x}, y, PointwiseInputMapping::TileLocal);
  // Everything else about the operation stays valid, so the missing plan is the sole cause of the
  // error.
  planless.operator_plan.reset();
  b.graph.operations = {planless};
  EXPECT_EQ(lower_to_tiles(b.graph, testing::config(1)),
            std::unexpected(LowLoweringError{LowLoweringError::MissingOperatorPlan{}}));
  mid::MidOperation gemm = b.pointwise({x, x}, y, PointwiseInputMapping::TileLocal);
  // Two inputs and a default-made GEMM dispatch: the lowering has to answer with an error.
  gemm.operator_plan->dispatch = mid::OperatorDispatch::BlockedGemm{};
  b.graph.operations = {gemm};
  auto lowered = lower_to_tiles(b.graph, testing::config(1));
  // Has to stop the test here, because reading error() from a result that holds a program is
  // undefined.
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error(), LowLoweringError{LowLoweringError::InvalidOperatorPlan{}});
  mid::MidOperation two_results = b.pointwise({x}, y, PointwiseInputMapping::TileLocal);
  // A pointwise operation writes a single result, and the count is checked before any shard is
  // looked up.
  two_results.results.push_back(x);
  b.graph.operations = {two_results};
  EXPECT_EQ(lower_to_tiles(b.graph, testing::config(1)),
            std::unexpected(LowLoweringError{LowLoweringError::ResultArity{}}));
}

}  // namespace
}  // namespace vez_codegen::low
