/*
 * Lowers small conversion graphs to tile programs and checks the shards, copies, exchanges and
 * kernels that result, for both local and intersection dispatch. The conversion tests declare
 * values on a `ProgramBuilder`, set the graph's operations and lower it with `lower_checked`, or
 * with `lower_to_tiles` where an error or a thread count matters. Expected shard ids follow the
 * order in which values are declared, and shards made by the lowering come after them, so
 * reordering the `b.value` calls changes the numbers. Byte counts assume the builder's default
 * precision of two bytes per element. The last test drives `LoweringState` directly, without an
 * operation in the graph.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "vez_codegen/low/test_support.hpp"

namespace vez_codegen::low {
namespace {

using mid::ConversionDispatch;
using mid::TensorAxis;
using testing::axis_tiling;
using testing::row_major;

// Cuts axis 0 into `tiles` strips of `block` rows. The layout's tile count is strips times
// replicas, so 4 strips with 2 replicas need 8 tiles.
mid::Layout rows_over(std::uint16_t tiles, std::uint32_t block, std::uint16_t replicas = 1) {
  return row_major(static_cast<std::uint16_t>(tiles * replicas), {axis_tiling(TensorAxis::FromStart(0), tiles, block)},
                   replicas);
}

TEST(LocalConversion, OneKernelPerResultShardOnItsTile) {
  testing::ProgramBuilder b;
  const auto x = b.value({16, 16}, rows_over(4, 4));
  // Four strips per value make `x` shards 0 to 3 and `y` shards 4 to 7, which is why the result of
  // tile t is looked up as shard 4 + t.
  const auto y = b.value({16, 16}, rows_over(4, 4), mid::Precision::F32);
  b.graph.operations = {b.conversion(x, y, ConversionDispatch::Local, true)};
  const LowProgram program = testing::lower_checked(b.graph, testing::config(4));
  ASSERT_EQ(program.kernel_runs.size(), 4u);
  for (std::uint16_t t = 0; t < 4; ++t) {
    const KernelRun& run = program.kernel_runs[t];
    EXPECT_EQ(run.metadata->provenance.reason, WorkReason::PrecisionCast());
    EXPECT_EQ(run.operands[0].views, std::vector<ShardView>{program.shards[t].full_view()});
    EXPECT_EQ(run.output, program.shards[4 + t].full_view());
    EXPECT_EQ(program.tile_work[t].work, std::vector<TileWork>{TileWork::Kernel(t)});
  }
}

// The input lies on tiles 0 and 1 only, while the result also has shards on tiles 2 and 3. Local
// dispatch moves nothing between tiles, so the lowering must fail, and the error names the input
// value.
TEST(LocalConversion, ResultShardWithoutInputOnItsTileFails) {
  testing::ProgramBuilder b;
  const auto x = b.value({16, 16}, rows_over(2, 8));
  const auto y = b.value({16, 16}, rows_over(4, 4));
  b.graph.operations = {b.conversion(x, y, ConversionDispatch::Local)};
  EXPECT_EQ(lower_to_tiles(b.graph, testing::config(4)),
            std::unexpected(LowLoweringError{LowLoweringError::UnknownValue{x}}));
}

TEST(IntersectionConversion, SameOrderCopiesLocallyAndExchangesTheRest) {
  testing::ProgramBuilder b;
  const auto x = b.value({16, 8}, rows_over(2, 8));
  const auto y = b.value({16, 8}, rows_over(4, 4));
  b.graph.operations = {b.conversion(x, y, ConversionDispatch::Intersections)};
  const LowProgram program = testing::lower_checked(b.graph, testing::config(4));
  // Rows 0..4 stay on tile 0; rows 4..8 go to tile 1, 8..12 to tile 2 and 12..16 to tile 3.
  ASSERT_EQ(program.local_copies.size(), 1u);
  // Shards 0 and 1 belong to `x`, so shard 2 is the first result shard. Its 4 rows of 8 two-byte
  // columns make the 64 bytes, contiguous because both sides store whole rows.
  EXPECT_EQ(program.local_copies[0], (LocalCopy{LowShardId{0}, 0, LowShardId{2}, 0, 64, LocalCopyPattern::Contiguous{}}));
  ASSERT_EQ(program.exchange_phases.size(), 1u);
  const auto& exchanges = program.exchange_phases[0].exchanges;
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[0].source, (ShardView{LowShardId{0}, {{0, 4, 8, 8}, {1, 0, 8, 8}}}));
  // Shard 3 itself begins at row 4, yet its view reads 4..8: extents are in the coordinates of the
  // whole value, not relative to the shard.
  EXPECT_EQ(exchanges[0].destinations, (std::vector<ShardView>{{LowShardId{3}, {{0, 4, 8, 8}, {1, 0, 8, 8}}}}));
  EXPECT_EQ(program.tile_work[0].work, (std::vector<TileWork>{TileWork::Exchange({0}), TileWork::LocalCopy(0)}));
  EXPECT_EQ(program.exchange_phases[0].provenance.reason, WorkReason::LayoutRearrangement());
}

// Copies move only the data, so each padded destination gets every padding byte, and nothing
// else, from a block that a rearrangement writes earlier on its tile.
TEST(IntersectionConversion, PaddingOfACopiedDestinationComesFromAZeroBlock) {
  // The fixed seed repeats the same trials from run to run, and the trace below prints the drawn
  // shape if one fails.
  std::mt19937 random(1);
  auto uniform = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  for (int trial = 0; trial < 12; ++trial) {
    const auto tiles = static_cast<std::uint16_t>(uniform(1, 4));
    const std::uint32_t rows = uniform(1, 9);
    const std::uint32_t columns = uniform(2, 40);
    // Rounding up makes the strips cover all columns, and the extra 0 to 6 columns create padding.
    // With 10 columns on 4 tiles and 2 extra, the block is 3 + 2 = 5, so the strips span 20
    // columns for 10 of data.
    const std::uint32_t block = (columns + tiles - 1) / tiles + uniform(0, 6);
    SCOPED_TRACE(vez_base::format("{} tiles, {} x {}, block {}", tiles, rows, columns, block));
    testing::ProgramBuilder b;
    // With as many replicas as tiles and no tiled axis, each tile holds the whole input, so the
    // data can reach each result shard by local copies.
    const auto x = b.value({rows, columns}, row_major(tiles, {}, tiles));
    const auto y = b.value({rows, columns}, row_major(tiles, {axis_tiling(TensorAxis::FromEnd(1), tiles, block)}));
    b.graph.operations = {b.conversion(x, y, ConversionDispatch::Intersections)};
    const LowProgram program = testing::lower_checked(b.graph, testing::config(tiles));
    // The result's shards are looked up by value because the lowering may add shards of its own
    // for the zero blocks.
    const auto result = std::find_if(program.values.begin(), program.values.end(),
                                     [&](const LowValue& v) { return v.value == y; });
    ASSERT_NE(result, program.values.end());
    for (const LowShardId id : result->shards) {
      const LowShard& destination = program.shards[id.value];
      // Byte offsets of the padding elements within the stored shard. Only columns are tiled, so
      // each shard has all the rows.
      std::set<std::uint32_t> padding;
      const std::uint32_t stored = destination.extents[1].physical_end - destination.extents[1].start;
      for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = destination.extents[1].logical_end - destination.extents[1].start; c < stored; ++c) {
          // With 5 stored columns of which 3 hold data, row 1 contributes 2 * (5 + 3) = 16 and 2 *
          // (5 + 4) = 18.
          padding.insert(2 * (r * stored + c));
        }
      }
      std::set<std::uint32_t> zeroed;
      std::set<LowShardId> written_by_kernels;
      // The work is walked in list order, so a kernel's output counts as a source only for copies
      // that come after it. A copy placed before its zero block is written would leave its offsets
      // out of `zeroed` and fail the comparison.
      for (const TileWork& work : program.tile_work[destination.tile].work) {
        if (work.kind() == TileWork::Kind::Kernel) {
          written_by_kernels.insert(program.kernel_runs[work.index()].output.shard);
        }
        if (work.kind() != TileWork::Kind::LocalCopy) continue;
        const LocalCopy& copy = program.local_copies[work.index()];
        // Data copies read a shard of `x`, which no kernel writes, so this condition singles out
        // the copies that fill padding.
        if (copy.destination == id && written_by_kernels.contains(copy.source)) {
          // The loop below steps through consecutive offsets, which is right only for a contiguous
          // copy.
          ASSERT_TRUE(std::holds_alternative<LocalCopyPattern::Contiguous>(copy.pattern));
          for (std::uint32_t at = 0; at < copy.bytes; at += 2) zeroed.insert(copy.destination_offset + at);
        }
      }
      // Equality checks both directions: a missing offset is padding left unfilled, and an extra
      // one is data overwritten from the zero block.
      EXPECT_EQ(zeroed, padding) << "shard " << id.value;
    }
  }
}

TEST(IntersectionConversion, ReplicaOnTheResultTileIsPreferred) {
  testing::ProgramBuilder b;
  // Two replicas of the whole value, on tiles 0 and 1.
  const auto x = b.value({4, 32}, row_major(2, {}, 2));
  const auto y = b.value({4, 32}, row_major(2, {axis_tiling(TensorAxis::FromEnd(1), 2, 16)}));
  b.graph.operations = {b.conversion(x, y, ConversionDispatch::Intersections)};
  const LowProgram program = testing::lower_checked(b.graph, testing::config(2));
  EXPECT_TRUE(program.exchange_phases.empty());
  ASSERT_EQ(program.local_copies.size(), 2u);
  EXPECT_EQ(program.local_copies[0].source, LowShardId{0});
  // Tile 1 reads its own replica, shard 1, though shard 0 holds the same data. Its columns start
  // at 16, hence source offset 32, and 4 rows of 32 bytes give 128.
  EXPECT_EQ(program.local_copies[1].source, LowShardId{1});
  // Each result row of 16 columns is 32 bytes, 64 bytes apart in the source: one strided copy.
  EXPECT_EQ(program.local_copies[1],
            (LocalCopy{LowShardId{1}, 32, LowShardId{3}, 0, 128, LocalCopyPattern::Strided{4, 32, 64, 32}}));
}

// The input is split by rows and the result by columns in another element order, so each result
// shard needs 8 rows from its own tile and 8 from the other. They are collected in row-major order
// first, and one kernel per tile then reorders the complete shard.
TEST(IntersectionConversion, NewElementOrderIsStagedThenRearranged) {
  testing::ProgramBuilder b;
  const auto x = b.value({16, 32}, rows_over(2, 8));
  const auto y = b.value(
      {16, 32}, testing::layout(mid::ElementOrder::Amp(mid::AmpOrder::Left), 2, {axis_tiling(TensorAxis::FromEnd(1), 2, 16)}));
  b.graph.operations = {b.conversion(x, y, ConversionDispatch::Intersections)};
  const LowProgram program = testing::lower_checked(b.graph, testing::config(2));
  // One padding-free row-major staging shard per result shard.
  ASSERT_EQ(program.shards.size(), 6u);
  // Shards 0 and 1 are the input and 2 and 3 the result, so staging starts at 4 and `s - 4` is the
  // tile.
  for (std::uint32_t s : {4u, 5u}) {
    const LowShard& staging = program.shards[s];
    EXPECT_EQ(staging.origin, ShardOrigin::Scratch());
    EXPECT_TRUE(staging.tensor.format.layout.order.is_row_major());
    EXPECT_EQ(staging.tile, s - 4);
  }
  // On each tile: the local half copied into staging, the exchange of the remote half, then the kernel.
  for (std::uint16_t t = 0; t < 2; ++t) {
    ASSERT_EQ(program.tile_work[t].work.size(), 3u);
    EXPECT_EQ(program.tile_work[t].work[0].kind(), TileWork::Kind::LocalCopy);
    EXPECT_EQ(program.tile_work[t].work[1], TileWork::Exchange({0}));
    // The kernel reads the full staging view, so it has to come after both the local copy and the
    // exchange that fill it.
    EXPECT_EQ(program.tile_work[t].work[2], TileWork::Kernel(t));
    const KernelRun& run = program.kernel_runs[t];
    EXPECT_EQ(run.operands[0].views, std::vector<ShardView>{program.shards[4 + t].full_view()});
    EXPECT_EQ(run.output, program.shards[2 + t].full_view());
    EXPECT_TRUE(std::holds_alternative<mid::TileKernelSpec::Rearrange>(run.metadata->kernel.spec()));
  }
  // Each tile sends one half to the other, which makes two exchanges in the single phase.
  EXPECT_EQ(program.exchange_phases[0].exchanges.size(), 2u);
}

// A conversion of many pieces is matched and judged on several threads; what it lowers to must
// not depend on how many. Each result column strip takes a piece of every input row strip.
TEST(IntersectionConversion, LowersAlikeOnOneThreadAndOnSeveral) {
  // One input to the comparison: the result's element order, the column widths to draw from and
  // the replica count.
  struct Case {
    mid::ElementOrder order;
    std::vector<std::uint32_t> column_blocks;  // one is drawn per run
    std::uint16_t replicas = 1;                // of each result strip, so one piece has many readers
  };
  const Case cases[] = {
      {mid::ElementOrder::RowMajor, {2, 4}},             // whole words, copied and exchanged as stored
      {mid::ElementOrder::RowMajor, {2, 4}, 32},
      {mid::ElementOrder::RowMajor, {1, 3, 5}},          // odd pieces, packed into flat blocks
      {mid::ElementOrder::Amp(mid::AmpOrder::Left), {16, 32}},  // staged, then rearranged
  };
  // Without replicas, 128 row strips cross 128 column strips, giving 16384 pieces. With 32
  // replicas there are 4 distinct strips and so 512 distinct pieces, each wanted by 32 tiles.
  constexpr std::uint16_t tiles = 128;
  std::mt19937 random(20261227);
  for (const Case& c : cases) {
    const std::uint32_t block = c.column_blocks[random() % c.column_blocks.size()];
    const std::uint32_t row_block = 1 + random() % 2;
    SCOPED_TRACE(::testing::Message() << "column block " << block << " row block " << row_block);
    testing::ProgramBuilder b;
    const std::vector<std::uint32_t> shape{tiles * row_block, tiles * block};
    const auto x = b.value(shape, rows_over(tiles, row_block));
    // Dividing the partitions by the replicas and widening the block by the same factor keeps the
    // total width at `tiles * block`: for block 2 and 32 replicas, 4 strips of 64 columns are 256,
    // as are 128 strips of 2.
    const auto y = b.value(shape, testing::layout(c.order, tiles,
                                                  {axis_tiling(TensorAxis::FromEnd(1),
                                                               static_cast<std::uint16_t>(tiles / c.replicas),
                                                               block * c.replicas)},
                                                  c.replicas));
    b.graph.operations = {b.conversion(x, y, ConversionDispatch::Intersections)};
    // The last argument is the number of workers; graph and configuration are the same in both
    // calls.
    const auto alone = lower_to_tiles(b.graph, testing::config(tiles), 1);
    const auto shared = lower_to_tiles(b.graph, testing::config(tiles), 8);
    // Success is required first, since two equal errors would also compare equal and the next line
    // reads the program.
    ASSERT_TRUE(alone.has_value()) << vez_base::to_display(alone.error());
    EXPECT_FALSE(alone->exchange_phases.empty());
    EXPECT_EQ(shared, alone);
  }
}

TEST(IntersectionConversion, ErrorsAndEmptyWork) {
  testing::ProgramBuilder b;
  const auto x = b.value({16, 8}, rows_over(2, 8));
  const auto y = b.value({16, 8}, rows_over(2, 8));
  mid::MidOperation planless = b.conversion(x, y, ConversionDispatch::Intersections);
  // The builder attaches a plan, so it is removed here to reach the missing-plan error. The next
  // case keeps its plan and adds a second input, which must be reported as an invalid plan
  // instead.
  planless.conversion_plan.reset();
  b.graph.operations = {planless};
  EXPECT_EQ(lower_to_tiles(b.graph, testing::config(2)),
            std::unexpected(LowLoweringError{LowLoweringError::MissingConversionPlan{}}));
  mid::MidOperation two_inputs = b.conversion(x, y, ConversionDispatch::Intersections);
  two_inputs.inputs.push_back(x);
  b.graph.operations = {two_inputs};
  EXPECT_EQ(lower_to_tiles(b.graph, testing::config(2)),
            std::unexpected(LowLoweringError{LowLoweringError::InvalidConversionPlan{}}));
  // Equal layouts on equal tiles: only local copies, no phase.
  b.graph.operations = {b.conversion(x, y, ConversionDispatch::Intersections)};
  const LowProgram program = testing::lower_checked(b.graph, testing::config(2));
  EXPECT_TRUE(program.exchange_phases.empty());
  // One copy per tile: a conversion between equal layouts still fills separate result shards.
  EXPECT_EQ(program.local_copies.size(), 2u);
}

TEST(MappedViews, SameOrderStagesOnlyForUnalignedSpans) {
  testing::ProgramBuilder b;
  b.value({4, 6}, row_major(1, {}));  // shard 0, the source
  b.value({4, 6}, row_major(1, {}));  // shard 1, the destination
  // Builds a fresh state for each call, so shards and copies from one width do not count towards
  // the next. The window takes all 4 rows and the first `columns` columns of both shards.
  auto lower = [&](std::uint32_t columns) {
    LoweringState state = *LoweringState::make(b.graph, 1);
    const std::vector<ShardExtent> window = {{0, 0, 4, 4}, {1, 0, columns, columns}};
    ListSet lists = state.empty_lists();
    auto lowered = state.lower_mapped_views({{ShardView{LowShardId{0}, window}, ShardView{LowShardId{1}, window}}}, true,
                                            WorkProvenance{}, lists);
    EXPECT_TRUE(lowered.has_value());
    return state;
  };
  // Rows of 2 columns are 4 bytes at offsets 0, 12, 24, 36: copied straight in.
  const LoweringState aligned = lower(2);
  EXPECT_EQ(aligned.shards.size(), 2u);
  // A full row is 6 columns or 12 bytes, so a narrower window is not contiguous and needs one copy
  // per row.
  EXPECT_EQ(aligned.local_copies.size(), 4u);
  // Rows of 3 columns are 6 bytes: staged in a dense row-major shard, then copied out logically
  // (a row-major destination has no rearrangement kernel).
  const LoweringState unaligned = lower(3);
  ASSERT_EQ(unaligned.shards.size(), 3u);
  EXPECT_EQ(unaligned.shards[2].origin, ShardOrigin::Scratch());
  EXPECT_TRUE(unaligned.kernel_runs.empty());
  // The first copy writes the staging shard and the last one reads it, so the data is staged
  // before it is copied out.
  EXPECT_EQ(unaligned.local_copies.front().destination, LowShardId{2});
  EXPECT_EQ(unaligned.local_copies.back().source, LowShardId{2});
  EXPECT_EQ(unaligned.local_copies.back().destination, LowShardId{1});
}

}  // namespace
}  // namespace vez_codegen::low
