/*
 * Checks the bookkeeping of LoweringState on a small hand-made state, without lowering a whole
 * program. The fixture makes a graph with one value, builds the state from it, then moves the
 * value's shards and adds a loose one, so that a shard's index and its tile differ. The tests then
 * call one helper at a time and compare the phases, kernel runs, views or errors it gives. Work
 * goes into a separate list set that each test starts from empty_lists, while phases and kernel
 * runs pile up in the state itself.
 */
#include "vez_codegen/low/lowering_state.hpp"

#include <gtest/gtest.h>

#include "vez_codegen/low/test_support.hpp"

namespace vez_codegen::low {
namespace {

using mid::TensorAxis;
using testing::axis_tiling;
using testing::row_major;

// A state over four tiles holding one value of four shards started at tile 2 (as a grouped value
// can be), and a free-standing F16 shard of 3 × 5 elements.
struct StateFixture : ::testing::Test {
  LoweringState state;
  mid::MidValueId value{0};
  LowShardId small;

  void SetUp() override {
    testing::ProgramBuilder b;
    value = b.value({4, 640}, row_major(4, {axis_tiling(TensorAxis::FromStart(0), 4, 1)}));
    state = *LoweringState::make(b.graph, 4);
    // Shards 0, 1, 2 and 3 land on tiles 2, 3, 0 and 1, so code that takes a shard's index for its
    // tile fails here.
    for (std::size_t i = 0; i < 4; ++i) state.shards[state.value_shards[0][i].value].tile = (2 + i) % 4;
    small = *state.push_shard(LowShard{b.type(value), {{0, 0, 3, 3}, {1, 0, 5, 5}}, ShardOrigin::Scratch(), {}, 0});
  }

  KernelRun run(WorkReason reason, std::uint32_t output) const {
    return KernelRun::new_(WorkProvenance{graph::OperationId{1}, value, reason}, mid::TileKernelSpec::Gelu{}, {},
                           ShardView{LowShardId{output}, {}}, KernelRequirements::Operator{});
  }
};

TEST_F(StateFixture, PhasesReachEveryTile) {
  ListSet lists = state.empty_lists();
  // A phase with no exchanges must leave no trace, so callers may append one without checking for
  // work first.
  ASSERT_TRUE(state.append_phase({}, {}, lists));
  EXPECT_TRUE(state.phases.empty());
  EXPECT_EQ(lists, state.empty_lists());

  const ShardView source = state.full_view(state.value_shards[0][0]);
  ExchangeMap exchanges{{source, {state.full_view(small)}}};
  ASSERT_TRUE(state.append_phase(exchanges, {}, lists));
  ASSERT_EQ(state.phases.size(), 1u);
  EXPECT_EQ(state.phases[0].exchanges, (std::vector<LogicalExchange>{{source, {state.full_view(small)}}}));
  // Only tiles 2 and 0 move data here, yet all four lists receive the exchange entry.
  for (const TileWorkList& list : lists) EXPECT_EQ(list.work, std::vector<TileWork>{TileWork::Exchange({0})});
}

TEST_F(StateFixture, EqualKernelMetadataIsShared) {
  ListSet lists = state.empty_lists();
  ASSERT_TRUE(state.append_kernel(lists, 1, run(WorkReason::OperatorKernel(), 0)));
  ASSERT_TRUE(state.append_kernel(lists, 2, run(WorkReason::OperatorKernel(), 1)));
  ASSERT_TRUE(state.append_kernel(lists, 2, run(WorkReason::PrecisionCast(), 2)));
  ASSERT_EQ(state.kernel_runs.size(), 3u);
  // Pointers are compared, not contents: runs that differ in tile and output still share one
  // metadata object, while another work reason needs its own.
  EXPECT_EQ(state.kernel_runs[0].metadata.get(), state.kernel_runs[1].metadata.get());
  EXPECT_NE(state.kernel_runs[0].metadata.get(), state.kernel_runs[2].metadata.get());
  EXPECT_EQ(state.kernel_metadata.size(), 2u);
  EXPECT_EQ(lists[2].work, (std::vector<TileWork>{TileWork::Kernel(1), TileWork::Kernel(2)}));
}

TEST_F(StateFixture, LocalShardScansWhenThePositionLiesElsewhere) {
  // Position 1 lies on tile 3; tile 1 holds the value's last shard.
  EXPECT_EQ(state.local_shard(value, 1), state.value_shards[0][3]);
  // The graph holds one value, so id 5 has no shards to scan.
  EXPECT_EQ(state.local_shard(mid::MidValueId{5}, 0),
            std::unexpected(LowLoweringError{LowLoweringError::UnknownValue{mid::MidValueId{5}}}));
}

TEST_F(StateFixture, NarrowViews) {
  const LowShardId id = state.value_shards[0][0];
  // Columns 600 to 640 become padding: the logical end drops while the physical end stays.
  state.shards[id.value].extents[1] = ShardExtent{1, 0, 600, 640};
  auto narrowed = [&](std::uint32_t start, std::uint32_t end) {
    const ViewRange range{1, start, end};
    return state.narrow_view(id, std::span(&range, 1));
  };
  EXPECT_EQ(narrowed(512, 640)->extents[1], (ShardExtent{1, 512, 600, 640}));
  // The range starts past the logical end of 600, so that end is raised to the start and the view
  // holds padding alone.
  EXPECT_EQ(narrowed(608, 640)->extents[1], (ShardExtent{1, 608, 608, 640}));
  const auto invalid = std::unexpected(LowLoweringError{LowLoweringError::InvalidOperatorPlan{}});
  // An empty range is refused, as is one that passes the physical end of 640.
  EXPECT_EQ(narrowed(10, 10), invalid);
  EXPECT_EQ(narrowed(600, 641), invalid);
  // Naming one position twice is an error even though the two ranges overlap in 100 to 200.
  const std::vector<ViewRange> twice = {{1, 100, 300}, {1, 50, 200}};
  EXPECT_EQ(state.narrow_view(id, twice), invalid);
}

TEST(Extents, IntersectionsDropPadding) {
  const std::vector<ShardExtent> a = {{0, 0, 100, 128}};
  const std::vector<ShardExtent> b = {{0, 100, 200, 200}};
  // The two meet only in 100 to 128, which is padding of the first, so there is no intersection.
  EXPECT_EQ(intersect_extents(a, b), std::nullopt);
  const std::vector<ShardExtent> c = {{0, 0, 90, 96}, {1, 0, 8, 8}};
  const std::vector<ShardExtent> d = {{0, 10, 95, 128}};
  // The second axis has no partner and is dropped; the physical end shrinks to the logical one,
  // min(90, 95) = 90.
  EXPECT_EQ(intersect_extents(c, d), (std::vector<ShardExtent>{{0, 10, 90, 90}}));
}

TEST_F(StateFixture, ShardStride) {
  // 3 × 5 elements of two bytes make 30 bytes, rounded up to 32; an alignment of 0 leaves 30, and
  // 30 + 40 = 70 rounds up to 128.
  EXPECT_EQ(state.shard_stride(small, 8, 0), 32u);
  EXPECT_EQ(state.shard_stride(small, 0, 0), 30u);
  EXPECT_EQ(state.shard_stride(small, 64, 40), 128u);
  // 2^31 × 5 × 2 bytes no longer fits in 32 bits.
  state.shards[small.value].extents[0].physical_end = 1u << 31;
  EXPECT_EQ(state.shard_stride(small, 8, 0), std::unexpected(LowLoweringError{LowLoweringError::IdOverflow{}}));
}

TEST_F(StateFixture, DeferredValuesFollowConversionsAndStopOnCycles) {
  state.deferred_values[mid::MidValueId{1}] = DeferredValue{};
  state.deferred_conversions = {{mid::MidValueId{3}, mid::MidValueId{2}}, {mid::MidValueId{2}, mid::MidValueId{1}}};
  EXPECT_TRUE(state.has_deferred_value(mid::MidValueId{3}));
  // Value 1 is still deferred but can't be reached from 3 any more; the walk 3, 4, 3 has to end
  // with false.
  state.deferred_conversions = {{mid::MidValueId{3}, mid::MidValueId{4}}, {mid::MidValueId{4}, mid::MidValueId{3}}};
  EXPECT_FALSE(state.has_deferred_value(mid::MidValueId{3}));
}

}  // namespace
}  // namespace vez_codegen::low
