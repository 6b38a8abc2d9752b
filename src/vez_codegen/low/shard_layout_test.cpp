/*
 * Checks how values are cut into shards and placed on tiles, by lowering small hand-built graphs
 * and reading the extents and tiles back from the resulting program. The cases cover uneven
 * blocks, padding, replicas, balanced start tiles, independence from the number of threads, and
 * the errors that bad graphs or tile counts give.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "vez_codegen/low/test_support.hpp"

namespace vez_codegen::low {
namespace {

using mid::TensorAxis;
using testing::axis_tiling;
using testing::row_major;

std::vector<ShardExtent> extents_of(const LowProgram& program, mid::MidValueId value, std::size_t shard) {
  // Two lookups: the value's list turns the shard's position into a shard id, which in turn
  // indexes the program's shards.
  return program.shards[program.values[value.value].shards[shard].value].extents;
}

std::vector<std::uint16_t> tiles_of(const LowProgram& program, std::size_t value_position) {
  std::vector<std::uint16_t> tiles;
  // Tiles come out in shard order, not sorted, so the first entry is the value's start tile.
  for (LowShardId id : program.values[value_position].shards) tiles.push_back(program.shards[id.value].tile);
  return tiles;
}

// Part 2 starts at block 7, position 448, and ends at 640; its data stops at 600, so only the last
// shard has padding. The uncut axis 0 appears whole in every shard.
TEST(ShardLayout, BlocksSplitEvenlyWithPadding) {
  testing::ProgramBuilder b;
  // 600 of a padded 640 (10 blocks of 64) over 3 parts: 4, 3 and 3 blocks.
  const auto v = b.value({8, 600}, row_major(3, {axis_tiling(TensorAxis::FromEnd(1), 3, 64)}));
  b.graph.outputs = {v};
  const LowProgram program = testing::lower_checked(b.graph, testing::config(4));
  EXPECT_EQ(extents_of(program, v, 0), (std::vector<ShardExtent>{{0, 0, 8, 8}, {1, 0, 256, 256}}));
  EXPECT_EQ(extents_of(program, v, 1), (std::vector<ShardExtent>{{0, 0, 8, 8}, {1, 256, 448, 448}}));
  EXPECT_EQ(extents_of(program, v, 2), (std::vector<ShardExtent>{{0, 0, 8, 8}, {1, 448, 600, 640}}));
  EXPECT_EQ(tiles_of(program, 0), (std::vector<std::uint16_t>{0, 1, 2}));
  ASSERT_EQ(program.outputs.size(), 1u);
  EXPECT_EQ(program.outputs[0].shards, program.values[0].shards);
}

TEST(ShardLayout, ShardInPaddingAndReplicas) {
  testing::ProgramBuilder b;
  // 3 blocks of 64 over 4 parts: the last part holds no block at all.
  const auto padded = b.value({130}, row_major(4, {axis_tiling(TensorAxis::FromStart(0), 4, 64)}));
  // Two replicas of 4 parts: shards 2k and 2k + 1 are copies.
  const auto replicated = b.value({16, 64}, row_major(8, {axis_tiling(TensorAxis::FromStart(0), 4, 4)}, 2));
  const LowProgram program = testing::lower_checked(b.graph, testing::config(8));
  EXPECT_EQ(extents_of(program, padded, 2), (std::vector<ShardExtent>{{0, 128, 130, 192}}));
  // Three blocks over four parts give base 0 and extra 3, so part 3 starts at block 3 and takes
  // none. Its logical end is raised from 130 to 192 to meet its start.
  EXPECT_EQ(extents_of(program, padded, 3), (std::vector<ShardExtent>{{0, 192, 192, 192}}));
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(extents_of(program, replicated, 2 * k), extents_of(program, replicated, 2 * k + 1));
    // Sixteen rows make four blocks of 4, one per part, so the parts start at 0, 4, 8 and 12.
    EXPECT_EQ(extents_of(program, replicated, 2 * k)[0].start, 4 * k);
  }
}

// The first input finds all loads zero and takes start 0. For the second, starts 0, 1 and 7 would
// stack a shard on tile 0 or 1 and double the peak, so 2 is the lowest start that avoids it.
TEST(ShardLayout, AutomaticGroupsBalanceTheirStartTiles) {
  testing::ProgramBuilder b;
  const mid::Layout two = row_major(2, {axis_tiling(TensorAxis::FromStart(0), 2, 16)});
  const auto first = b.value({32, 16}, two);
  const auto second = b.value({32, 16}, two);
  // Converted from the first input: follows its start tile, though tiles 4 and 5 would keep the
  // peak lower.
  const auto converted = b.value({32, 16}, two, mid::Precision::F32, first);
  const auto plain = b.value({5, 16}, row_major(5, {axis_tiling(TensorAxis::FromStart(0), 5, 1)}));
  b.input("first", first, true);
  b.input("second", second, true);
  b.input("plain", plain);
  LowProgram program = testing::lower_checked(b.graph, testing::config(8));
  EXPECT_EQ(tiles_of(program, first.value), (std::vector<std::uint16_t>{0, 1}));
  EXPECT_EQ(tiles_of(program, second.value), (std::vector<std::uint16_t>{2, 3}));
  EXPECT_EQ(tiles_of(program, converted.value), (std::vector<std::uint16_t>{0, 1}));
  EXPECT_EQ(program.inputs[0].automatic, true);
  EXPECT_EQ(program.inputs[2].shards, program.values[plain.value].shards);

  // A value that is not grouped starts at tile 0 whatever the schedule.
  program = testing::lower_checked(b.graph, testing::config(1472));
  EXPECT_EQ(tiles_of(program, plain.value), (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));
}

// On the whole card the start tiles are tried on several threads: the starts chosen must not
// depend on how many, ties included (the first input finds every start equally good and takes 0).
TEST(ShardLayout, AutomaticStartsOnTheWholeCardAreAlikeOnOneThreadAndOnSeveral) {
  // A fixed seed, so every run builds the same graph.
  std::mt19937 random(20261227);
  testing::ProgramBuilder b;
  std::vector<mid::MidValueId> inputs;
  for (int i = 0; i < 6; ++i) {
    // At most 1399 parts, which fits the 1472 tiles.
    const auto parts = static_cast<std::uint16_t>(200 + random() % 1200);
    const auto rows = static_cast<std::uint32_t>(1 + random() % 3);
    // The length falls short of parts times rows by less than one block, so padding restores it
    // and each part holds exactly one block.
    const std::uint32_t length = parts * rows - static_cast<std::uint32_t>(random() % rows);
    inputs.push_back(b.value({length, 16}, row_major(parts, {axis_tiling(TensorAxis::FromStart(0), parts, rows)})));
    b.input("input" + std::to_string(i), inputs.back(), true);
  }
  // With 1472 tiles the search is above its single-thread threshold, so the run with 8 workers
  // does split the starts.
  const auto alone = lower_to_tiles(b.graph, testing::config(1472), 1);
  const auto shared = lower_to_tiles(b.graph, testing::config(1472), 8);
  ASSERT_TRUE(alone.has_value()) << vez_base::to_display(alone.error());
  EXPECT_EQ(tiles_of(*alone, inputs[0].value).front(), 0);
  // Guards the comparison below: if every input started at tile 0, equal results would say little
  // about the search.
  EXPECT_TRUE(std::any_of(inputs.begin(), inputs.end(),
                          [&](mid::MidValueId v) { return tiles_of(*alone, v.value).front() != 0; }));
  EXPECT_EQ(shared, alone);
}

TEST(ShardLayout, Errors) {
  testing::ProgramBuilder b;
  const auto v = b.value({64}, row_major(4, {axis_tiling(TensorAxis::FromStart(0), 4, 16)}));
  // Zero tiles has an error of its own, reported ahead of the mismatch that 4 shards on 0 tiles
  // would give.
  EXPECT_EQ(lower_to_tiles(b.graph, testing::config(0)), std::unexpected(LowLoweringError{LowLoweringError::EmptyTileGroup{}}));
  EXPECT_EQ(lower_to_tiles(b.graph, testing::config(3)),
            std::unexpected(LowLoweringError{LowLoweringError::TileCountMismatch{v, 4, 3}}));
  // The graph has one value, so id 9 names nothing. Four tiles are enough for its shards, which
  // leaves the output as the only error.
  b.graph.outputs = {mid::MidValueId{9}};
  EXPECT_EQ(lower_to_tiles(b.graph, testing::config(4)),
            std::unexpected(LowLoweringError{LowLoweringError::UnknownValue{mid::MidValueId{9}}}));
  testing::ProgramBuilder off_rank;
  // The second axis from the end does not exist in a shape of rank 1, so the axis cannot be
  // resolved to a dimension.
  off_rank.value({64}, row_major(2, {axis_tiling(TensorAxis::FromEnd(2), 2, 16)}));
  EXPECT_EQ(lower_to_tiles(off_rank.graph, testing::config(4)),
            std::unexpected(LowLoweringError{
                LowLoweringError::Layout{mid::LayoutError::AxisOutOfRange{TensorAxis::FromEnd(2), 1}}}));
}

}  // namespace
}  // namespace vez_codegen::low
