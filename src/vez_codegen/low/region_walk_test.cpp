/*
 * Checks how one region of operations becomes per-tile work lists: where checkpoints appear, and
 * when a reshape or a rearrangement is left out so that its consumer reads through to the earlier
 * value. Two fixtures build small graphs on two tiles in which x feeds r and r feeds y. Some tests
 * lower the whole graph and look at the finished program or the error. Others drive LoweringState
 * directly, because the deferred maps and the shard origins they compare are held there. A
 * fixture's build adds values to a shared builder, so that builder is reset before building again
 * within a test.
 */
#include <gtest/gtest.h>

#include "vez_codegen/low/test_support.hpp"

namespace vez_codegen::low {
namespace {

using mid::ConversionDispatch;
using mid::OperandMaterialization;
using mid::PointwiseInputMapping;
using mid::TensorAxis;
using testing::axis_tiling;
using testing::row_major;

// Five operations run in a ring from a back to a, but just three carry a source id: 10, 11 and 12.
// The conversion and the pointwise without an id leave no mark and do not flip the bit, so the
// expected bits are 0, 1, 0 and not a count of operations.
TEST(RegionWalk, CheckpointsFollowSourcedOperatorsWithAlternatingBits) {
  testing::ProgramBuilder b;
  const mid::Layout whole = row_major(2, {}, 2);
  const auto a = b.value({4, 16}, whole);
  const auto c = b.value({4, 16}, whole);
  const auto d = b.value({4, 16}, whole);
  const auto e = b.value({4, 16}, whole);
  const auto f = b.value({4, 16}, whole);
  b.graph.operations = {b.pointwise({a}, c, PointwiseInputMapping::TileLocal, 10),
                        b.conversion(c, d, ConversionDispatch::Local, true),
                        b.pointwise({d}, e, PointwiseInputMapping::TileLocal, 11),
                        b.pointwise({e}, f, PointwiseInputMapping::TileLocal),
                        b.pointwise({f}, a, PointwiseInputMapping::TileLocal, 12)};
  // Keeps the checkpoints of one tile in their work order and drops kernels and copies, so the
  // comparison covers both the order and the bits.
  auto checkpoints = [](const TileWorkList& list) {
    std::vector<TileWork> marks;
    for (const TileWork& w : list.work) {
      if (w.kind() == TileWork::Kind::Checkpoint) marks.push_back(w);
    }
    return marks;
  };
  // The second argument turns checkpoints on. Both tiles must show the same sequence.
  const LowProgram diagnostic = testing::lower_checked(b.graph, testing::config(2, true));
  for (const TileWorkList& list : diagnostic.tile_work) {
    EXPECT_EQ(checkpoints(list), (std::vector<TileWork>{TileWork::Checkpoint(0, {10}), TileWork::Checkpoint(1, {11}),
                                                        TileWork::Checkpoint(0, {12})}));
    EXPECT_EQ(list.work[1].kind(), TileWork::Kind::Checkpoint);  // straight after the first kernel
  }
  // With the default configuration the same graph leaves no checkpoint at all.
  const LowProgram plain = testing::lower_checked(b.graph, testing::config(2));
  EXPECT_TRUE(checkpoints(plain.tile_work[0]).empty());

  // A graph without operations still yields one list per tile, each carrying its tile number: with
  // three tiles, the last is an empty list for tile 2.
  testing::ProgramBuilder empty;
  const LowProgram nothing = testing::lower_checked(empty.graph, testing::config(3));
  ASSERT_EQ(nothing.tile_work.size(), 3u);
  EXPECT_EQ(nothing.tile_work[2], (TileWorkList{{}, 2}));
}

// A split-heads-like reshape of an F16 Amp(Output) value [1, 16, 32] into 2 parts, read by a
// GeLU whose plan reads through the reshape.
struct FusedOutput : ::testing::Test {
  testing::ProgramBuilder b;
  mid::MidValueId x, r, y;
  std::uint32_t consumer_parts = 2;

  // Puts x on two tiles as blocks of 8 rows from its 16, and splits the last axis in two for r and
  // y. The default width of 32 gives halves of 16. Set consumer_parts before the call, since it is
  // copied into the consumer's plan here.
  mid::MidGraph build(std::uint32_t width = 32) {
    const mid::Layout amp = testing::layout(mid::ElementOrder::Amp(mid::AmpOrder::Output), 2,
                                            {axis_tiling(TensorAxis::FromEnd(2), 2, 8)});
    x = b.value({1, 16, width}, amp);
    r = b.value({2, 16, width / 2}, row_major(2, {}, 2));
    y = b.value({2, 16, width / 2}, row_major(2, {}, 2));
    mid::MidOperation reshape = b.pointwise({x}, r, PointwiseInputMapping::TileLocal, 1);
    reshape.operator_plan->dispatch = mid::OperatorDispatch::SplitHeads{};
    reshape.operator_plan->operator_ = mid::MidOperator::SplitHeads{graph::SplitHeadsOptions{2}};
    // The producer's offer to be deferred. It matches the consumer's plan below only while both
    // name the same split, here 2 parts.
    reshape.operator_plan->deferred_output =
        mid::DeferredOutputPlan{0, mid::DeferredTransform::SplitLastAxisIntoLeading{2}, 0};
    mid::MidOperation consumer = b.pointwise({r}, y, PointwiseInputMapping::TileLocal, 2);
    // The consumer names both r, which it nominally reads, and x, from which the data really
    // comes.
    consumer.operator_plan->deferred_inputs = {
        mid::DeferredInputPlan{r, x, mid::DeferredTransform::SplitLastAxisIntoLeading{consumer_parts}}};
    b.graph.operations = {reshape, consumer};
    b.graph.outputs = {y};
    return b.graph;
  }
};

TEST_F(FusedOutput, ProducerIsReplacedByScratchRearrangements) {
  const mid::MidGraph graph = build();
  LoweringState state = *LoweringState::make(graph, 2);
  auto lists = state.lower_region(graph.operations, graph.outputs, true);
  ASSERT_TRUE(lists) << vez_base::to_display(lists.error());
  ASSERT_EQ(state.deferred_values.count(r), 1u);
  // The deferral is keyed by the reshape's result r, and its scratch shards pair with x's shards
  // by index.
  const DeferredValue& deferred = state.deferred_values.at(r);
  EXPECT_EQ(deferred.parts, 2u);
  ASSERT_EQ(deferred.shards.size(), 2u);
  // Each shard of x is rearranged on its own tile into a row-major scratch shard of equal extents,
  // so no data crosses tiles. These kernels come before the consumer's, which is why kernel run i
  // belongs to shard i.
  for (std::size_t i = 0; i < 2; ++i) {
    const LowShard& scratch = state.shard(deferred.shards[i]);
    const LowShard& source = state.shard(state.value_shards[x.value][i]);
    EXPECT_EQ(scratch.origin, ShardOrigin::Scratch());
    EXPECT_EQ(scratch.extents, source.extents);
    EXPECT_EQ(scratch.tile, source.tile);
    EXPECT_TRUE(scratch.tensor.format.layout.order.is_row_major());
    const KernelRun& run = state.kernel_runs[i];
    EXPECT_EQ(run.output, scratch.full_view());
    EXPECT_EQ(run.operands[0].views, std::vector<ShardView>{source.full_view()});
  }
  // The shards of r remain in the table but are marked as deferred, as the data is read from the
  // scratch shards.
  for (LowShardId id : state.value_shards[r.value]) EXPECT_EQ(state.shard(id).origin, ShardOrigin::Deferred(r));
  // The deferred operator leaves no checkpoint; its consumer does.
  for (const TileWorkList& list : *lists) {
    // The bit is 0 although the consumer is the second operator, because the deferred reshape did
    // not use up a bit.
    EXPECT_EQ(list.work.back(), TileWork::Checkpoint(0, {2}));
    EXPECT_EQ(std::count_if(list.work.begin(), list.work.end(),
                            [](const TileWork& w) { return w.kind() == TileWork::Kind::Checkpoint; }),
              1);
  }
  testing::lower_checked(graph, testing::config(2, true));
}

// Lowered normally means handed to the split-heads lowering, which refuses these result shards:
// each holds both heads of the batch.
const auto kLoweredNormally = std::unexpected(LowLoweringError{LowLoweringError::InvalidOperatorPlan{}});

TEST_F(FusedOutput, NotDeferredWhenReadTwiceOrThroughAnotherReshape) {
  mid::MidGraph graph = build();
  // Returning r from the graph is a second use beside the consumer, so r has to exist in its own
  // right.
  graph.outputs.push_back(r);
  EXPECT_EQ(lower_to_tiles(graph, testing::config(2)), kLoweredNormally);
  // The consumer now expects 4 parts while the reshape makes 2, so the two plans no longer
  // describe the same view.
  consumer_parts = 4;
  // Clears the values and operations of the first build, so that the new ids start from an empty
  // graph.
  b = {};
  EXPECT_EQ(lower_to_tiles(build(), testing::config(2)), kLoweredNormally);
}

// A width of 24 gives halves of 12 instead of 16, and deferral is refused. The refusal must come
// before any scratch shard is added: the shard count stays the same and no deferred entry is left
// behind.
TEST_F(FusedOutput, NotDeferredWhenAShardIsNotBandAligned) {
  const mid::MidGraph graph = build(24);
  LoweringState state = *LoweringState::make(graph, 2);
  const std::size_t shards_before = state.shards.size();
  EXPECT_EQ(state.lower_region(graph.operations, graph.outputs, false), kLoweredNormally);
  EXPECT_EQ(state.shards.size(), shards_before);
  EXPECT_TRUE(state.deferred_values.empty());
}

// A rearrangement whose result the next GeLU streams in slices.
struct DeferredConversion : ::testing::Test {
  testing::ProgramBuilder b;
  mid::MidValueId x, r, y;

  // x is split by rows into 2 blocks of 8, r and y by columns into 2 blocks of 4. Each tile
  // therefore needs half of its r from the other tile, and carrying out the rearrangement takes an
  // exchange.
  mid::MidGraph build(OperandMaterialization consumer_reads, bool consumer_follows = true) {
    x = b.value({16, 8}, row_major(2, {axis_tiling(TensorAxis::FromStart(0), 2, 8)}));
    r = b.value({16, 8}, row_major(2, {axis_tiling(TensorAxis::FromEnd(1), 2, 4)}));
    y = b.value({16, 8}, row_major(2, {axis_tiling(TensorAxis::FromEnd(1), 2, 4)}));
    mid::MidOperation rearrange =
        b.conversion(x, r, ConversionDispatch::Intersections, false, OperandMaterialization::DispatchSlices);
    mid::MidOperation consumer = b.pointwise({r}, y, PointwiseInputMapping::TileLocal, 3);
    consumer.operator_plan->requirements.inputs[0].materialization = consumer_reads;
    b.graph.operations = consumer_follows ? std::vector{rearrange, consumer} : std::vector{consumer, rearrange};
    // With the order reversed, r is not yet produced when the consumer runs, so the consumer reads
    // x and the rearrangement ends the list with no reader after it.
    if (!consumer_follows) b.graph.operations[0].inputs = {x};
    b.graph.outputs = {y};
    return b.graph;
  }
};

TEST_F(DeferredConversion, StreamingConsumerReadsTheInputInstead) {
  const mid::MidGraph graph = build(OperandMaterialization::DispatchSlices);
  LoweringState state = *LoweringState::make(graph, 2);
  ASSERT_TRUE(state.lower_region(graph.operations, graph.outputs, false));
  // The map leads from the skipped result to the value to read in its place. No local copy and no
  // exchange phase is recorded for the rearrangement.
  EXPECT_EQ(state.deferred_conversions, (std::map<mid::MidValueId, mid::MidValueId>{{r, x}}));
  for (LowShardId id : state.value_shards[r.value]) EXPECT_EQ(state.shard(id).origin.kind(), ShardOrigin::Kind::Deferred);
  EXPECT_TRUE(state.local_copies.empty());
  EXPECT_TRUE(state.phases.empty());
  testing::lower_checked(graph, testing::config(2));
}

// Deferral needs a later consumer that reads in slices. A reader that wants the complete operand,
// or no reader after the rearrangement, brings back the single exchange phase.
TEST_F(DeferredConversion, CompleteReadersAndLastOperationsConvert) {
  const LowProgram complete = testing::lower_checked(build(OperandMaterialization::Complete), testing::config(2));
  EXPECT_EQ(complete.exchange_phases.size(), 1u);
  b = {};
  const LowProgram last = testing::lower_checked(build(OperandMaterialization::DispatchSlices, false), testing::config(2));
  EXPECT_EQ(last.exchange_phases.size(), 1u);
}

}  // namespace
}  // namespace vez_codegen::low
