#include "vez_codegen/low/input_views.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vez_codegen/low/operator_test_support.hpp"

namespace vez_codegen::low {
namespace {

using mid::MidValueId;
using testing::ProgramBuilder;

// x: [8, 64] row-major, rows split over two tiles and replicated twice (tiles 0..3); v: x in
// another layout on two tiles, whose shards the walk never fills.
struct DeferredRearrangement : ::testing::Test {
  ProgramBuilder b;
  MidValueId x{}, v{};
  LoweringState state;

  void SetUp() override {
    x = b.value({8, 64}, testing::row_major(4, {testing::axis_tiling(mid::TensorAxis::FromEnd(2), 2, 1)}, 2));
    v = b.value({8, 64}, mid::Layout::amp_left(64, 2), mid::Precision::F16, x);
    state = *LoweringState::make(b.graph, 4);
  }
};

TEST_F(DeferredRearrangement, AnOrdinaryOperandIsItsOwnShardNarrowed) {
  ExchangeMap exchanges;
  TileCopies copies;
  const std::size_t shards = state.shards.size();
  const ViewRange columns{1, 0, 32};
  const auto view = dispatch_input_view(state, v, 1, std::span(&columns, 1), exchanges, copies);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->shard, state.value_shards[v.value][1]);
  EXPECT_EQ(view->extents[1], (ShardExtent{1, 0, 32, 32}));
  EXPECT_EQ(state.shards.size(), shards);
  EXPECT_TRUE(exchanges.empty());
  EXPECT_TRUE(copies.empty());
}

// Tile 0 holds a replica of rows 0..4 of x: its piece is copied locally, nothing is exchanged.
TEST_F(DeferredRearrangement, ALocalReplicaServesThePieceByCopies) {
  state.deferred_conversions[v] = x;
  ExchangeMap exchanges;
  TileCopies copies;
  const auto view = dispatch_input_view(state, v, 0, {}, exchanges, copies);
  ASSERT_TRUE(view);
  const LowShard& staging = state.shard(view->shard);
  EXPECT_EQ(staging.origin, ShardOrigin::Staging());
  EXPECT_EQ(staging.tile, 0);
  EXPECT_TRUE(exchanges.empty());
  ASSERT_FALSE(copies.empty());
  for (const auto& [tile, copy] : copies) {
    EXPECT_EQ(tile, 0);
    EXPECT_EQ(state.shard(copy.source).tile, 0);
  }
}

TEST_F(DeferredRearrangement, PiecesAreCachedPerRegionAndServedFromTheAskingTile) {
  const std::vector<ShardExtent> rows{{0, 0, 4, 4}, {1, 0, 64, 64}};
  const auto from_0 = intersecting_shards(state, x, rows, 0);
  const auto from_1 = intersecting_shards(state, x, rows, 1);
  ASSERT_TRUE(from_0 && from_1);
  ASSERT_EQ(from_0->size(), 1u);
  EXPECT_EQ(state.intersection_cache.size(), 1u);
  EXPECT_EQ(state.shard((*from_0)[0].second).tile, 0);
  EXPECT_EQ(state.shard((*from_1)[0].second).tile, 1);
  EXPECT_EQ((*from_0)[0].first, (*from_1)[0].first);
  const std::vector<ShardExtent> outside{{0, 8, 9, 9}, {1, 0, 64, 64}};
  const auto none = intersecting_shards(state, x, outside, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Regions whose overlaps are found ahead, side by side, give what asking for each in turn gives,
// whether they repeat, are already known or meet nothing.
TEST_F(DeferredRearrangement, OverlapsFoundAheadAreThoseFoundWhenAsked) {
  std::mt19937 random(20261227);
  std::vector<ShardExtents> regions;
  for (int i = 0; i < 300; ++i) {
    const auto row = static_cast<std::uint32_t>(random() % 9);
    const auto rows = static_cast<std::uint32_t>(1 + random() % 4);
    const auto column = static_cast<std::uint32_t>(random() % 64);
    const auto columns = static_cast<std::uint32_t>(1 + random() % 16);
    regions.push_back({{0, row, row + rows, row + rows}, {1, column, column + columns, column + columns}});
  }
  regions.push_back(regions.front());
  LoweringState asked = state;
  ASSERT_TRUE(intersecting_shards(state, x, regions[1], 0));  // known before
  state.workers = 8;
  remember_overlaps(state, x, regions);
  EXPECT_GT(state.intersection_cache.size(), 64u);
  for (const ShardExtents& region : regions) {
    for (std::uint16_t tile : {0, 3}) {
      EXPECT_EQ(intersecting_shards(state, x, region, tile), intersecting_shards(asked, x, region, tile));
    }
  }
  EXPECT_EQ(state.intersection_cache, asked.intersection_cache);
}

}  // namespace
}  // namespace vez_codegen::low
