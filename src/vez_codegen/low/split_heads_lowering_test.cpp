/*
 * Checks the mapping from one result row to its input region, with results worked by hand, and the
 * errors for shards and offsets it cannot map.
 */
#include "vez_codegen/low/split_heads_lowering.hpp"

#include <gtest/gtest.h>

namespace vez_codegen::low {
namespace {

TEST(SplitHeads, SourceExtentsOfOneHeadRow) {
  // B = 2, N = 729, C = 1152, H = 16: row 17 is batch 1, head 1, channels 72..144.
  const ShardExtent result[] = {{0, 17, 18, 18}, {1, 0, 64, 64}, {2, 0, 72, 80}};
  const auto mapped = split_head_source_extents(result, 16, 72);
  ASSERT_TRUE(mapped);
  // The padded end 80 of the result is dropped: the region's physical end equals its logical one,
  // 144.
  EXPECT_EQ(mapped->first, (std::vector<ShardExtent>{{0, 1, 2, 2}, {1, 0, 64, 64}, {2, 72, 144, 144}}));
  EXPECT_EQ(mapped->second, 72u);

  // Rows 16 and 17 are two heads of batch 1, and in the second case 80 channels exceed the head
  // width of 72.
  const ShardExtent two_heads[] = {{0, 16, 18, 18}, {1, 0, 64, 64}, {2, 0, 72, 72}};
  const ShardExtent too_wide[] = {{0, 17, 18, 18}, {1, 0, 64, 64}, {2, 0, 80, 80}};
  for (auto extents : {std::span<const ShardExtent>(two_heads), std::span<const ShardExtent>(too_wide)}) {
    EXPECT_EQ(split_head_source_extents(extents, 16, 72),
              std::unexpected(LowLoweringError{LowLoweringError::InvalidOperatorPlan{}}));
  }
  // The row leaves remainder 2147483633 over the heads, and that times 2^30 does not fit in 32
  // bits.
  const ShardExtent far[] = {{0, 0xFFFFFFF0u, 0xFFFFFFF1u, 0xFFFFFFF1u}, {1, 0, 1, 1}, {2, 0, 1, 1}};
  EXPECT_EQ(split_head_source_extents(far, 0x7FFFFFFF, 0x40000000),
            std::unexpected(LowLoweringError{LowLoweringError::IdOverflow{}}));
}

}  // namespace
}  // namespace vez_codegen::low
