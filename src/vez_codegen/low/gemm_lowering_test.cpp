/*
 * These tests build small GEMM graphs with `ProgramBuilder`, lower them to a per-tile program and
 * check the kernel runs, staging buffers, exchanges and local copies that result. Nearly all go
 * through the whole lowering; the one on unfilled operands drives a `LoweringState` by hand,
 * because it has to alter shards between setup and lowering. The expected counts follow from the
 * shapes: with blocks of 64, a tile makes one run for each pair of inner block and column block it
 * computes. Checks that index into `runs` rely on execution order, in which the inner block is the
 * outer loop and the column block the inner one.
 */
#include "vez_codegen/low/gemm_lowering.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/low/operator_test_support.hpp"

namespace vez_codegen::low {
namespace {

using mid::MidValueId;
using testing::ProgramBuilder;

// `std::get` throws when the run's kernel is not a GEMM, so a wrong kernel kind ends the test
// instead of being read as one.
const mid::TileKernelSpec::Gemm& gemm_of(const KernelRun& run) {
  return std::get<mid::TileKernelSpec::Gemm>(run.metadata->kernel.spec());
}

// Keeps the tile's work order, which is what lets the tests say "run 1" and mean a particular
// inner and column block. The pointers lead into `program.kernel_runs`, so the program must
// outlive them and stay unchanged.
std::vector<const KernelRun*> runs_on(const LowProgram& program, std::uint16_t tile) {
  std::vector<const KernelRun*> runs;
  for (const TileWork& entry : program.tile_work[tile].work) {
    // An entry's index refers to `kernel_runs` only when its kind is Kernel, so the kind has to be
    // tested first.
    if (entry.kind() == TileWork::Kind::Kernel) runs.push_back(&program.kernel_runs[entry.index()]);
  }
  return runs;
}

// Column block 1 of the weights lies on tile 1, the whole output on tile 0.
TEST(BlockedGemm, RemotePanelsArriveInOneStagingShardReusedByEveryInnerBlock) {
  ProgramBuilder b;
  const MidValueId left = b.value({16, 128}, mid::Layout::amp_left(64, 1));
  const MidValueId right = b.value({128, 128}, mid::Layout::amp_right(64, 2));
  const MidValueId out = b.value({16, 128}, mid::Layout::amp_output_grid(64, 1, 1, 1, false));
  // The trailing 3 is the operation id that the exchange phases must carry in their provenance
  // below.
  b.graph.operations = {testing::gemm_operation(b, left, right, out, 64, 64, mid::GemmDistribution::OutputStationary{},
                                                mid::GemmOrientation::Normal, 3)};
  b.graph.outputs = {out};
  const LowProgram program = testing::lower_checked(b.graph, testing::config(2));

  // The inner dimension 128 gives two blocks of 64, and each needs its own 64 by 64 panel of
  // column block 1 from tile 1: two phases with one exchange each. Column block 0 is already on
  // tile 0 and adds none.
  ASSERT_EQ(program.exchange_phases.size(), 2u);
  std::vector<ShardView> destinations;
  for (const ExchangePhase& phase : program.exchange_phases) {
    EXPECT_EQ(phase.provenance, (WorkProvenance{graph::OperationId{3}, right, WorkReason::OperatorInput(1)}));
    ASSERT_EQ(phase.exchanges.size(), 1u);
    ASSERT_EQ(phase.exchanges[0].destinations.size(), 1u);
    destinations.push_back(phase.exchanges[0].destinations[0]);
  }
  // Whole views are compared, not only shard ids: the second panel lands exactly on top of the
  // first. Each panel is therefore valid only until the next phase, and the kernel reading it has
  // to run in between.
  EXPECT_EQ(destinations[0], destinations[1]);
  EXPECT_EQ(program.shards[destinations[0].shard.value].origin, ShardOrigin::Staging());
  EXPECT_EQ(program.shards[destinations[0].shard.value].tile, 0);
  // Per inner block: column block 0 (local), then column block 1 (staged).
  const auto runs = runs_on(program, 0);
  ASSERT_EQ(runs.size(), 4u);
  // Runs 1 and 3 are both column block 1, for inner blocks 0 and 1. The first one overwrites the
  // output and the second adds to it, so swapping them would lose a partial product.
  EXPECT_EQ(gemm_of(*runs[1]).mode, mid::GemmKernelMode::Initialize);
  EXPECT_EQ(gemm_of(*runs[3]).mode, mid::GemmKernelMode::Accumulate);
  EXPECT_EQ(runs[1]->output, runs[3]->output);
  EXPECT_EQ(runs[1]->operands[1].views[0], destinations[0]);
  EXPECT_EQ(runs[1]->output.extents[1].start, 64u);
}

// Weights on the output's tile: one contiguous panel is read in place; a panel spread over several
// spans is staged, first in a LocalStaging shard and later in Aliases of it.
TEST(BlockedGemm, LocalPanelsAreReadInPlaceOrStagedLocally) {
  // At k = 64 the panel is the whole weights shard and thus contiguous. At k = 128 each column
  // group is 128 rows long and a panel takes only 64 of them, so its parts lie apart in memory.
  for (std::uint32_t k : {64u, 128u}) {
    ProgramBuilder b;
    const MidValueId left = b.value({16, k}, mid::Layout::amp_left(64, 1));
    const MidValueId right = b.value({k, 64}, mid::Layout::amp_right(64, 1));
    const MidValueId out = b.value({16, 64}, mid::Layout::amp_output_grid(64, 1, 1, 1, false));
    b.graph.operations = {testing::gemm_operation(b, left, right, out, 64, 64)};
    b.graph.outputs = {out};
    const LowProgram program = testing::lower_checked(b.graph, testing::config(1));
    const LowShardId weights = program.values[right.value].shards[0];
    EXPECT_TRUE(program.exchange_phases.empty());
    const auto runs = runs_on(program, 0);
    ASSERT_EQ(runs.size(), k / 64);
    if (k == 64) {
      EXPECT_EQ(runs[0]->operands[1].views[0].shard, weights);
      EXPECT_TRUE(program.local_copies.empty());
      continue;
    }
    const LowShardId first = runs[0]->operands[1].views[0].shard;
    const LowShardId second = runs[1]->operands[1].views[0].shard;
    EXPECT_EQ(program.shards[first.value].origin, ShardOrigin::LocalStaging(weights));
    EXPECT_EQ(program.shards[second.value].origin, ShardOrigin::Alias(first));
    // Four column groups of 16: four spans per panel, packed back to back.
    ASSERT_EQ(program.local_copies.size(), 8u);
    // A span is 64 rows by 16 columns of two-byte elements, 2048 bytes, so the four start at 0,
    // 2048, 4096 and 6144 and fill the 8192-byte panel without gaps. Copies 0 to 3 serve inner
    // block 0, copies 4 to 7 inner block 1.
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(program.local_copies[i].destination, first);
      EXPECT_EQ(program.local_copies[i].destination_offset, 2048 * i);
      EXPECT_EQ(program.local_copies[4 + i].destination, second);
      EXPECT_EQ(program.local_copies[4 + i].destination_offset, 2048 * i);
    }
  }
}

// Interleaved room for exactly one more panel: the decision taken for inner block 0 holds for
// block 1 too, although block 0's staging now fills that room.
TEST(BlockedGemm, UniformInterleavedStagingIsDecidedOncePerColumnBlock) {
  ProgramBuilder b;
  // The filler takes 205000 * 2 = 410000 bytes of the region's 0x68000 = 425984, leaving 15984.
  // One panel of 64 * 64 * 2 = 8192 bytes fits, but two need 16384. Changing the panel size or the
  // region size means choosing this number again.
  const MidValueId filler = b.value({1, 205000}, testing::with_memory(testing::row_major(1, {}), mid::MemoryClass::Vez21Interleaved));
  const MidValueId left = b.value({16, 128}, mid::Layout::amp_left(64, 1));
  const MidValueId right = b.value({128, 64}, mid::Layout::amp_right(64, 1));
  const MidValueId out = b.value({16, 64}, mid::Layout::amp_output_grid(64, 1, 1, 1, false));
  b.input("filler", filler);
  b.graph.operations = {testing::gemm_operation(b, left, right, out, 64, 64)};
  b.graph.outputs = {out, filler};
  const LowProgram program = testing::lower_checked(b.graph, testing::config(1));
  const auto runs = runs_on(program, 0);
  ASSERT_EQ(runs.size(), 2u);
  for (const KernelRun* run : runs) {
    // The buffer's memory class and the kernel's load mode are checked together because they have
    // to agree: an interleaved load needs its weights in interleaved memory.
    const LowShard& panel = program.shards[run->operands[1].views[0].shard.value];
    EXPECT_EQ(panel.tensor.format.layout.memory_class, mid::MemoryClass::Vez21Interleaved);
    EXPECT_EQ(gemm_of(*run).weights, mid::GemmWeightLoad::Interleaved);
  }
}

// With an inner dimension of 0 there are no inner blocks, so lowering succeeds and yields neither
// runs nor exchanges. The second half starts from a valid 128-wide GEMM and spoils one plan field
// at a time, so each error comes from that field alone.
TEST(BlockedGemm, EmptyInnerDimensionAndPlanErrors) {
  ProgramBuilder b;
  const MidValueId left = b.value({16, 0}, mid::Layout::amp_left(64, 1));
  const MidValueId right = b.value({0, 64}, mid::Layout::amp_right(64, 1));
  const MidValueId out = b.value({16, 64}, mid::Layout::amp_output_grid(64, 1, 1, 1, false));
  b.graph.operations = {testing::gemm_operation(b, left, right, out, 64, 64)};
  b.graph.outputs = {out};
  const LowProgram program = testing::lower_checked(b.graph, testing::config(1));
  EXPECT_TRUE(program.kernel_runs.empty());
  EXPECT_TRUE(program.exchange_phases.empty());

  const LowLoweringError invalid = LowLoweringError::InvalidOperatorPlan{};
  // The three plans have a zero block size, a block of 48, which does not divide the inner
  // dimension 128, and an orientation that does not match operands laid out for the normal one.
  for (auto change : std::vector<void (*)(mid::OperatorDispatch::BlockedGemm&)>{
           [](mid::OperatorDispatch::BlockedGemm& d) { d.inner_block = 0; },
           [](mid::OperatorDispatch::BlockedGemm& d) { d.inner_block = 48; },
           [](mid::OperatorDispatch::BlockedGemm& d) { d.orientation = mid::GemmOrientation::Swapped; }}) {
    ProgramBuilder c;
    const MidValueId l = c.value({16, 128}, mid::Layout::amp_left(64, 1));
    const MidValueId r = c.value({128, 64}, mid::Layout::amp_right(64, 1));
    const MidValueId o = c.value({16, 64}, mid::Layout::amp_output_grid(64, 1, 1, 1, false));
    mid::MidOperation op = testing::gemm_operation(c, l, r, o, 64, 64);
    change(std::get<mid::OperatorDispatch::BlockedGemm>(op.operator_plan->dispatch));
    c.graph.operations = {op};
    c.graph.outputs = {o};
    EXPECT_EQ(lower_to_tiles(c.graph, testing::config(1)), std::unexpected(invalid));
  }
}

// Weights split along the inner dimension over two tiles, the output on tile 0.
mid::MidGraph streamed_gemm(ProgramBuilder& b, mid::Precision precision, std::uint32_t columns = 64) {
  const MidValueId left = b.value({16, 256}, mid::Layout::amp_left(64, 1), precision);
  // The tiling cuts the second-to-last axis, the inner dimension of the weights, into two pieces
  // of 128 rows. With inner blocks of 64, each piece holds two whole blocks and no block straddles
  // the cut.
  const mid::Layout split{mid::ElementOrder::Amp(mid::AmpOrder::Right),
                          mid::TensorTiling{2, 1, {testing::axis_tiling(mid::TensorAxis::FromEnd(2), 2, 128)}},
                          mid::MemoryClass::Vez21Standard};
  const MidValueId right = b.value({256, columns}, split, precision);
  const MidValueId out = b.value({16, columns}, mid::Layout::amp_output_grid(64, 1, 1, 1, false), precision);
  b.graph.operations = {testing::gemm_operation(b, left, right, out, 64, 64)};
  b.graph.outputs = {out};
  return b.graph;
}

// Inner blocks 0 and 1 come from tile 0's weights (each panel four spans, staged into one scratch
// buffer), blocks 2 and 3 arrive from tile 1 into one staging buffer.
TEST(StreamedGemm, OneBufferPerTileAndColumnStartServesEveryInnerBlock) {
  for (mid::Precision precision : {mid::Precision::F16, mid::Precision::F32}) {
    ProgramBuilder b;
    const LowProgram program = testing::lower_checked(streamed_gemm(b, precision), testing::config(2));
    const auto runs = runs_on(program, 0);
    ASSERT_EQ(runs.size(), 4u);
    const LowShardId local = runs[0]->operands[1].views[0].shard;
    const LowShardId remote = runs[2]->operands[1].views[0].shard;
    EXPECT_EQ(runs[1]->operands[1].views[0].shard, local);
    EXPECT_EQ(runs[3]->operands[1].views[0].shard, remote);
    EXPECT_EQ(program.shards[local.value].origin, ShardOrigin::Scratch());
    EXPECT_EQ(program.shards[remote.value].origin, ShardOrigin::Staging());
    // Half-precision weights are staged in interleaved memory and loaded that way, while
    // single-precision ones stay in standard memory. Running both covers each branch.
    const auto memory = precision == mid::Precision::F16 ? mid::MemoryClass::Vez21Interleaved
                                                         : mid::MemoryClass::Vez21Standard;
    for (LowShardId buffer : {local, remote}) EXPECT_EQ(program.shards[buffer.value].tensor.format.layout.memory_class, memory);
    EXPECT_EQ(gemm_of(*runs[0]).weights, precision == mid::Precision::F16 ? mid::GemmWeightLoad::Interleaved
                                                                          : mid::GemmWeightLoad::Standard);
    std::vector<std::uint32_t> offsets;
    for (const LocalCopy& copy : program.local_copies) {
      EXPECT_EQ(copy.destination, local);
      offsets.push_back(copy.destination_offset);
    }
    // A span is 2048 bytes for F16 and 4096 for F32. The offsets start again at 0 for inner block
    // 1, which shows that its panel overwrites block 0's in the same buffer rather than following
    // it.
    const std::uint32_t span = 64 * 16 * precision.element_bytes();
    EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, span, 2 * span, 3 * span, 0, span, 2 * span, 3 * span}));
  }
}

// The weights have two column blocks and four inner blocks, which would make eight runs. Since the
// output is only 64 columns wide, the second column block has nowhere to go and four remain.
TEST(StreamedGemm, ColumnBlocksWithoutOutputShardsAreSkipped) {
  ProgramBuilder b;
  // `streamed_gemm` returns a copy of the graph, used here only to look up the output's id. The
  // shape is changed in `b.graph`, which is the one lowered.
  mid::MidGraph graph = streamed_gemm(b, mid::Precision::F16, 128);
  // The output covers only the first column block.
  b.graph.values[graph.outputs[0].value].tensor_type.shape = graph::TensorShape{{16, 64}};
  const LowProgram program = testing::lower_checked(b.graph, testing::config(2));
  EXPECT_EQ(runs_on(program, 0).size(), 4u);
}

// A value whose producer was fused into another reader is never filled: reading it is an error.
TEST(BlockedGemm, OperandsThatAreNeverFilledAreRefused) {
  // Each operand is marked on its own, so the refusal must come from checking both sides and not
  // just the left or the right.
  for (int operand : {0, 1}) {
    ProgramBuilder b;
    const MidValueId left = b.value({16, 64}, mid::Layout::amp_left(64, 1));
    const MidValueId right = b.value({64, 64}, mid::Layout::amp_right(64, 1));
    const MidValueId out = b.value({16, 64}, mid::Layout::amp_output_grid(64, 1, 1, 1, false));
    const mid::MidOperation op = testing::gemm_operation(b, left, right, out, 64, 64);
    // The shards exist only once the state has been made, so they are marked as deferred
    // afterwards, and the operation is then handed straight to `lower_operator`.
    LoweringState state = *LoweringState::make(b.graph, 1);
    for (LowShardId id : state.value_shards[op.inputs[operand].value]) {
      state.shards[id.value].origin = state.shards[id.value].origin.deferred();
    }
    ListSet lists = state.empty_lists();
    EXPECT_EQ(state.lower_operator(op, lists), std::unexpected(LowLoweringError{LowLoweringError::InvalidOperatorPlan{}}))
        << operand;
  }
}

// A GEMM of many runs makes their operands on several threads; what it lowers to must not depend
// on how many. Every tile computes a row strip of the whole output; the weights' column blocks
// lie on the first tiles, so most panels arrive from other tiles and some are read in place.
TEST(BlockedGemm, LowersAlikeOnOneThreadAndOnSeveral) {
  struct Case {
    std::uint16_t tiles;
    std::uint32_t inner_blocks;
    std::uint32_t column_blocks;
  };
  // The seed is fixed and `mt19937` yields the same sequence on every platform, so the second case
  // has the same size in each run: 12 to 19 inner blocks and 24 to 31 column blocks.
  std::mt19937 random(20261227);
  for (const Case& c : {Case{64, 17, 16}, Case{48, static_cast<std::uint32_t>(12 + random() % 8), static_cast<std::uint32_t>(24 + random() % 8)}}) {
    SCOPED_TRACE(::testing::Message() << c.tiles << " tiles, " << c.inner_blocks << " inner blocks, "
                                      << c.column_blocks << " column blocks");
    ProgramBuilder b;
    // Sixteen rows per tile give every tile one strip of the output across all columns, so each
    // tile needs every weight panel.
    const std::uint32_t rows = 16u * c.tiles;
    const std::uint32_t inner = 64 * c.inner_blocks;
    const std::uint32_t columns = 64 * c.column_blocks;
    const MidValueId left = b.value({rows, inner}, mid::Layout::amp_left(64, c.tiles));
    const MidValueId right = b.value({inner, columns}, mid::Layout::amp_right(64, c.tiles));
    const MidValueId out = b.value({rows, columns}, mid::Layout::amp_output_grid(64, c.tiles, c.tiles, 1, false));
    b.graph.operations = {testing::gemm_operation(b, left, right, out, 64, 64)};
    b.graph.outputs = {out};
    // The last argument is the number of threads, the only difference between the two calls.
    const auto alone = lower_to_tiles(b.graph, testing::config(c.tiles), 1);
    const auto shared = lower_to_tiles(b.graph, testing::config(c.tiles), 8);
    ASSERT_TRUE(alone.has_value()) << vez_base::to_display(alone.error());
    // The first case gives 64 * 17 * 16 = 17408 runs. The count makes sure that the comparison
    // below is between two full programs.
    EXPECT_EQ(alone->kernel_runs.size(), std::size_t{c.tiles} * c.inner_blocks * c.column_blocks);
    EXPECT_EQ(testing::invariant_violations(*alone), std::vector<std::string>{});
    // The results are compared whole, so a difference in order or numbering fails as well as a
    // difference in content, and so does an error on the threaded side.
    EXPECT_EQ(shared, alone);
  }
}

}  // namespace
}  // namespace vez_codegen::low
