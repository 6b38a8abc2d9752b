/*
 * Lowers small graphs built around one counted loop and checks the bindings, shard origins and
 * strides of its runs, or the error that refuses it. The fixture holds the loop description, and
 * tests edit it before calling graph(), which copies it into the operation at that moment. A
 * change made after that call has no effect on the graph already returned. The accepted cases go
 * through lower_checked, while the refused ones call lower_to_tiles and compare the error.
 */
#include <gtest/gtest.h>

#include "vez_codegen/low/test_support.hpp"

namespace vez_codegen::low {
namespace {

using mid::MidValueId;
using mid::PointwiseInputMapping;
using mid::TensorAxis;
using testing::axis_tiling;
using testing::row_major;

// h1 = repeat 2 times { h = h + w[n] } over rows split on two tiles, w iterated.
struct Repeat : ::testing::Test {
  testing::ProgramBuilder b;
  // The 8 rows fall into 2 blocks of 4, so a shard is 4 × 16 and a third tile would hold none.
  const mid::Layout split = row_major(2, {axis_tiling(TensorAxis::FromStart(0), 2, 4)});
  MidValueId h0, h1, ha, hy, wa, w0, w1;
  mid::MidRepeat repeat;

  void SetUp() override {
    h0 = b.value({8, 16}, split);
    w0 = b.value({8, 16}, split);
    w1 = b.value({8, 16}, split);
    ha = b.value({8, 16}, split);
    wa = b.value({8, 16}, split);
    hy = b.value({8, 16}, split);
    h1 = b.value({8, 16}, split);
    // The count has to equal the length of each iterated list, here the two values w0 and w1.
    repeat.count = 2;
    repeat.carried_inputs = 1;
    repeat.iterated_inputs = {{w0, w1}};
    repeat.body.arguments = {ha, wa};
    repeat.body.yields = {hy};
    // Aliasing input 0 makes hy overwrite ha, which is what allows the loop to update its carried
    // value in place even though the addition reads it.
    mid::MidOperation add = b.pointwise({ha, wa}, hy, PointwiseInputMapping::TileLocal, 5,
                                        mid::OutputAliasing::MustAliasInput{0});
    // Raised above the default of 8 so that the binding shows the requirement was picked up from
    // the body.
    add.operator_plan->requirements.inputs[1].alignment = 64;
    repeat.body.operations = {add};
  }

  // Just h0 is an ordinary input. The weights reach the loop through the iterated lists inside the
  // repeat, so they must not be added here.
  mid::MidOperation operation() const {
    mid::MidOperation op;
    op.source = graph::OperationId{9};
    op.inputs = {h0};
    op.results = {h1};
    op.kind = mid::MidOperationKind::Repeat{repeat};
    return op;
  }

  // Replaces the operation list on each call, so operations passed as after do not carry over to
  // the next graph. Values added to the builder do stay.
  mid::MidGraph graph(std::vector<mid::MidOperation> after = {}) {
    b.graph.operations = {operation()};
    for (auto& op : after) b.graph.operations.push_back(std::move(op));
    b.graph.outputs = {h1};
    return b.graph;
  }

  // The index is a position in the value's shard list. For the split layout it equals the tile
  // number and must stay below 2.
  LowShardId shard(const LowProgram& program, MidValueId v, std::size_t i) const {
    return program.values[v.value].shards[i];
  }
};

// Three tiles are configured while the values occupy two, so the run for a tile without shards is
// covered as well.
TEST_F(Repeat, EveryTileRunsTheBodyWithItsBindings) {
  const LowProgram program = testing::lower_checked(graph(), testing::config(3));
  ASSERT_EQ(program.repeat_runs.size(), 3u);
  for (std::uint16_t t = 0; t < 3; ++t) {
    EXPECT_EQ(program.tile_work[t].work, std::vector<TileWork>{TileWork::Repeat(t)});
    const RepeatRun& run = program.repeat_runs[t];
    EXPECT_EQ(run.count, 2u);
    EXPECT_EQ(run.provenance, (WorkProvenance{graph::OperationId{9}, h1, WorkReason::Repeat()}));
    EXPECT_EQ(run.body.tile, t);
    if (t == 2) {
      // No argument lives on tile 2: an empty run that still keeps step with the others.
      EXPECT_TRUE(run.carried.empty() && run.iterated.empty());
      continue;
    }
    // The fields are input, argument, yield and result, all taken from the same tile.
    EXPECT_EQ(run.carried, (std::vector<RepeatCarried>{
                               {shard(program, h0, t), shard(program, ha, t), shard(program, hy, t), shard(program, h1, t)}}));
    // 4 × 16 F16 elements are 128 bytes, already a multiple of the 64 the body asks for.
    EXPECT_EQ(run.iterated, (std::vector<RepeatIterated>{
                                {{shard(program, w0, t), shard(program, w1, t)}, shard(program, wa, t), 128, 64}}));
    // The body is lowered once, giving one kernel per occupied tile, and the iterations repeat
    // that kernel instead of adding more.
    EXPECT_EQ(run.body.work, std::vector<TileWork>{TileWork::Kernel(t)});
    // Both ends of the loop lead back to h0, and hy reaches it through ha, so one block of storage
    // serves all four shards.
    EXPECT_EQ(program.shards[shard(program, ha, t).value].origin, ShardOrigin::Alias(shard(program, h0, t)));
    EXPECT_EQ(program.shards[shard(program, h1, t).value].origin, ShardOrigin::Alias(shard(program, h0, t)));
    EXPECT_EQ(program.shards[shard(program, hy, t).value].origin, ShardOrigin::InPlace(shard(program, ha, t)));
  }
}

// Such a body passes the in-place check by identity, without a producer. As hy is no longer the
// yield, its shard keeps its plain origin.
TEST_F(Repeat, YieldOfTheArgumentItselfNeedsNoOperation) {
  repeat.body.yields = {ha};
  repeat.body.operations.clear();
  const LowProgram program = testing::lower_checked(graph(), testing::config(2));
  const RepeatRun& run = program.repeat_runs[0];
  EXPECT_EQ(run.carried[0].yield, run.carried[0].argument);
  EXPECT_EQ(program.shards[shard(program, hy, 0).value].origin, ShardOrigin::Value(hy));
  // Nothing reads the iterated argument: the default alignment of 8.
  EXPECT_EQ(run.iterated[0].alignment, 8u);
}

TEST_F(Repeat, InPlaceThroughAChainOfAliasingOutputs) {
  // The intermediate value puts two hops between the yield and the argument: hy to t, then t to
  // ha.
  const MidValueId t = b.value({8, 16}, split);
  mid::MidOperation first = b.pointwise({ha, wa}, t, PointwiseInputMapping::TileLocal, 5,
                                        mid::OutputAliasing::MustAliasInput{0});
  mid::MidOperation second = b.pointwise({wa, t}, hy, PointwiseInputMapping::TileLocal, 6,
                                         mid::OutputAliasing::MayAliasInputs{{0, 1}});
  // The second output may alias either input; only the second leads back to the argument.
  repeat.body.operations = {first, second};
  EXPECT_TRUE(value_can_alias(hy, ha, repeat.body.operations));
  // With the second operation left out, hy has no producer in the list, so the search ends at
  // once.
  EXPECT_FALSE(value_can_alias(hy, wa, std::vector<mid::MidOperation>{first}));
  // An operation that reads its own result ends the search instead of recursing.
  mid::MidOperation own = b.pointwise({t}, t, PointwiseInputMapping::TileLocal, 7, mid::OutputAliasing::MustAliasInput{0});
  EXPECT_FALSE(value_can_alias(t, ha, std::vector<mid::MidOperation>{own}));
  testing::lower_checked(graph(), testing::config(2));
}

TEST_F(Repeat, FreshYieldMustNotBeFollowedByReadsOfTheArgument) {
  auto& plan = *repeat.body.operations[0].operator_plan;
  // A fresh output needs storage apart from its inputs, so the addition can no longer write over
  // the argument it reads.
  plan.requirements.output_aliasing = mid::OutputAliasing::Fresh{};
  // The producer itself reads the argument.
  EXPECT_EQ(lower_to_tiles(graph(), testing::config(2)),
            std::unexpected(LowLoweringError{LowLoweringError::RepeatRequiresInPlace{0}}));
  // Read only before the yield is produced: accepted.
  const MidValueId t = b.value({8, 16}, split);
  // The scan begins at the second operation, which produces hy and reads t and wa. The read of ha
  // lies before it, so the argument's storage is free by then.
  repeat.body.operations = {b.pointwise({ha}, t, PointwiseInputMapping::TileLocal),
                            b.pointwise({t, wa}, hy, PointwiseInputMapping::TileLocal)};
  testing::lower_checked(graph(), testing::config(2));
}

TEST_F(Repeat, IteratedBlocksMustExistAndMatch) {
  // The blocks for the two iterations now differ in size, 128 bytes against 256, so no single
  // stride can step from one to the next.
  b.graph.values[w1.value].tensor_type.format.precision = mid::Precision::F32;
  EXPECT_EQ(lower_to_tiles(graph(), testing::config(2)),
            std::unexpected(LowLoweringError{LowLoweringError::InvalidIteratedBlocks{0}}));
  b.graph.values[w1.value].tensor_type.format.precision = mid::Precision::F16;
  // No iterations and an empty list agree in length, so the shape check passes. The refusal comes
  // later, when there is no block to take a stride from.
  repeat.count = 0;
  repeat.iterated_inputs = {{}};
  EXPECT_EQ(lower_to_tiles(graph(), testing::config(2)),
            std::unexpected(LowLoweringError{LowLoweringError::InvalidIteratedBlocks{0}}));
  // The count is still 0, so a list of one value already fails the shape check.
  repeat.iterated_inputs = {{w0}};
  EXPECT_EQ(lower_to_tiles(graph(), testing::config(2)),
            std::unexpected(LowLoweringError{LowLoweringError::InvalidRepeat{}}));
}

// A loop that carries nothing and runs zero times is still valid and leaves a run on each tile.
// The inputs and results are cleared too, because their sizes must match the carried count of 0.
TEST_F(Repeat, WithoutCarriedValuesTheProvenanceHasNoValue) {
  repeat.count = 0;
  repeat.carried_inputs = 0;
  repeat.iterated_inputs.clear();
  repeat.body.arguments.clear();
  repeat.body.yields.clear();
  repeat.body.operations.clear();
  mid::MidOperation op = operation();
  op.inputs.clear();
  op.results.clear();
  b.graph.operations = {op};
  const LowProgram program = testing::lower_checked(b.graph, testing::config(2));
  EXPECT_EQ(program.repeat_runs[1].provenance.value, std::nullopt);
  EXPECT_EQ(program.repeat_runs[1].count, 0u);
}

TEST_F(Repeat, CarriedInputStillReadAfterTheRepeatIsRefused) {
  // The repeat updates h0 in place; a later reader would see the last iteration's value.
  const MidValueId later = b.value({8, 16}, split);
  EXPECT_EQ(lower_to_tiles(graph({b.pointwise({h0}, later, PointwiseInputMapping::TileLocal)}), testing::config(2)),
            std::unexpected(LowLoweringError{LowLoweringError::CarriedInputReadAfterRepeat{0}}));
  mid::MidGraph returned = graph();
  // Here no operation reads h0 afterwards; being returned from the graph counts as a later read by
  // itself.
  returned.outputs.push_back(h0);
  auto refused = lower_to_tiles(returned, testing::config(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(vez_base::to_display(refused.error()),
            "repeat carried input 0 is still read after the repeat overwrites it");
}

TEST_F(Repeat, BodyCopiesOfAnIteratedArgumentMoveWithTheIteration) {
  // The body copies this iteration's weights before using them.
  const MidValueId staged = b.value({8, 16}, split);
  // Source and destination share one layout, so each tile copies its own block and no exchange is
  // needed.
  mid::MidOperation copy = b.conversion(wa, staged, mid::ConversionDispatch::Intersections);
  mid::MidOperation add = repeat.body.operations[0];
  // The addition now reads the staged copy, which leaves the copy as the one reader of wa.
  add.inputs = {ha, staged};
  repeat.body.operations = {copy, add};
  const LowProgram program = testing::lower_checked(graph(), testing::config(2));
  for (std::uint16_t t = 0; t < 2; ++t) {
    const RepeatRun& run = program.repeat_runs[t];
    ASSERT_FALSE(run.body.work.empty());
    ASSERT_EQ(run.body.work[0].kind(), TileWork::Kind::LocalCopy);
    const LocalCopy& body_copy = program.local_copies[run.body.work[0].index()];
    EXPECT_EQ(body_copy.source, shard(program, wa, t));
    // The source moves on by one 128-byte block per iteration, while the staged block is reused at
    // a fixed place and so has no stride.
    EXPECT_EQ(run.iteration_stride(body_copy.source), 128u);
    EXPECT_EQ(run.iteration_stride(body_copy.destination), std::nullopt);
  }
}

}  // namespace
}  // namespace vez_codegen::low
