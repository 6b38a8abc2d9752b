/*
 * Checks ranges, sizes and axis plans against small tensors worked out by hand. The cases cover
 * uneven splits, padding, replicas, layouts that do not fit the shape, and intersection. Tensors
 * come from the shorthands in testing.hpp, whose default precision of two bytes per element
 * explains the trailing factor of 2 in many byte counts.
 */
#include "vez_codegen/estimate/shard_estimates.hpp"

#include <gtest/gtest.h>

#include "vez_codegen/estimate/testing.hpp"

namespace vez_codegen::estimate {
namespace {

using namespace testing;

TEST(ShardEstimates, BalancedSplitGivesEarlyPartsTheRemainder) {
  // Extent 10, block 1, 4 partitions.
  const TensorType t = tensor({10}, layout(4, 1, {from_end(1, 4, 1)}), Precision::F32);
  auto extents = layout_extents(t.shape, t.format.layout);
  ASSERT_TRUE(extents);
  const TileExtents expected = {{{0, 3}}, {{3, 6}}, {{6, 8}}, {{8, 10}}};
  EXPECT_EQ(*extents, expected);
  EXPECT_EQ(maximum_shard_bytes(t), 3u * 4u);
  EXPECT_EQ(average_shard_bytes(t), 10u);  // 40 bytes over 4 tiles
  EXPECT_EQ(tile_axis_plan(t, 0), (TileAxisPlan{10, 1, 4, 1}));
}

TEST(ShardEstimates, PaddingIsClippedFromTheRanges) {
  // Logical 9 padded to 12 by blocks of 4 over 3 parts; a fourth part of 16 lies in padding.
  const TensorType three = tensor({9, 5}, layout(3, 1, {from_end(2, 3, 4)}));
  // The last part covers [8, 12) before clipping and keeps one logical element, yet the maximum
  // size below still counts all four.
  const TileExtents expected = {{{0, 4}, {0, 5}}, {{4, 8}, {0, 5}}, {{8, 9}, {0, 5}}};
  EXPECT_EQ(layout_extents(three.shape, three.format.layout), expected);
  EXPECT_EQ(maximum_shard_bytes(three), 4u * 5u * 2u);
  const TensorType four = tensor({9}, layout(4, 1, {from_end(1, 4, 4)}));
  auto extents = layout_extents(four.shape, four.format.layout);
  ASSERT_TRUE(extents);
  // The part is empty but still starts at its own block boundary, 3 * 4 = 12.
  EXPECT_EQ((*extents)[3], (std::vector<ElementRange>{{12, 12}}));
  // Padded to 12: three blocks over four parts, the largest part one block.
  EXPECT_EQ(maximum_shard_bytes(four), 4u * 2u);
}

TEST(ShardEstimates, ReplicasShareRangesAndCountOnlyOnAverage) {
  const TensorType t = tensor({8, 6}, layout(4, 2, {from_end(2, 2, 1)}));
  auto extents = layout_extents(t.shape, t.format.layout);
  ASSERT_TRUE(extents);
  EXPECT_EQ((*extents)[0], (*extents)[1]);
  EXPECT_EQ((*extents)[2], (*extents)[3]);
  EXPECT_NE((*extents)[0], (*extents)[2]);
  // Two parts over four tiles with two replicas give a stride of 2: tiles 0 and 1 hold part 0,
  // tiles 2 and 3 part 1.
  EXPECT_EQ(tile_axis_plan(t, 0), (TileAxisPlan{8, 1, 2, 2}));
  EXPECT_EQ(tile_axis_plan(t, 1), (TileAxisPlan{1, 6, 1, 1}));
  EXPECT_EQ(maximum_shard_bytes(t), 4u * 6u * 2u);
  // The two copies make 192 bytes over 4 tiles, 48 each, the same as the maximum because the split
  // is even.
  EXPECT_EQ(average_shard_bytes(t), 8u * 6u * 2u * 2u / 4u);
}

TEST(ShardEstimates, LayoutThatCannotHoldTheShape) {
  // Counting from the end begins at 1, so 0 names no dimension; counting from the start begins at
  // 0, so 2 lies beyond a rank of 2.
  for (const Layout& bad : {layout(1, 1, {AxisTiling{TensorAxis::FromEnd(0), 1, 1, Padding::Zero, std::nullopt}}),
                            layout(1, 1, {AxisTiling{TensorAxis::FromStart(2), 1, 1, Padding::Zero, std::nullopt}})}) {
    const TensorType t = tensor({3, 5}, bad);
    EXPECT_FALSE(layout_extents(t.shape, bad));
    EXPECT_FALSE(tile_axis_plan(t, 0));
    EXPECT_EQ(maximum_shard_bytes(t), not_computable_bytes);
    EXPECT_EQ(average_shard_bytes(t), 3u * 5u * 2u);  // the logical extents
  }
}

TEST(ShardEstimates, IntersectRanges) {
  using Ranges = std::vector<ElementRange>;
  const Ranges a = {{0, 4}, {2, 8}};
  // The first dimension gives [max(0, 3), min(4, 9)) and the second [max(2, 0), min(8, 3)).
  EXPECT_EQ(intersect_ranges(a, Ranges{{3, 9}, {0, 3}}), (Ranges{{3, 4}, {2, 3}}));
  EXPECT_FALSE(intersect_ranges(a, Ranges{{4, 9}, {0, 3}}));  // touching is not overlapping
  EXPECT_EQ(intersect_ranges(Ranges{}, Ranges{}), Ranges{});   // a scalar is one element
}

}  // namespace
}  // namespace vez_codegen::estimate
