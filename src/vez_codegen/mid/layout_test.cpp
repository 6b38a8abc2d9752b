/*
 * Tests how layouts pad shapes and reject bad tilings, how tile strides are derived, how large a
 * shard gets, and how a slice of a split view maps back to its source. Many tests are tables in
 * which a success and an error are both reduced to text, so one expected string covers either
 * outcome. The standard layouts are checked against simpler layouts they should equal. A seeded
 * random test holds the fast check of tile mappings against the exhaustive count.
 */
#include "vez_codegen/mid/layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "vez_base/format.hpp"
#include "vez_codegen/mid/deferred_transform.hpp"
#include "vez_codegen/mid/shard_extent.hpp"

namespace vez_codegen::mid {
namespace {

using vez_base::to_debug;
using vez_base::to_display;
using Dims = std::vector<std::uint32_t>;

// Nothing is validated here, so the tests can build impossible tilings on purpose, such as zero
// tiles or zero replicas.
Layout row_major(std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes) {
  return Layout{ElementOrder::RowMajor, TensorTiling{tile_count, replicas, std::move(axes)},
                MemoryClass::Vez21Standard};
}

// The default block of 1 divides every extent, so Reject only matters once a test passes a larger
// block. A stride left as nullopt is derived later from the replicas and the axes before it.
AxisTiling cut(TensorAxis axis, std::uint16_t partitions, std::uint32_t block = 1, Padding padding = Padding::Reject,
               std::optional<std::uint16_t> stride = std::nullopt) {
  return AxisTiling{axis, partitions, block, padding, stride};
}

// A success is printed in debug form, such as "[8, 128]", and a failure as its display sentence,
// so the two cannot be confused in a table.
std::string padded(const Layout& layout, Dims shape) {
  auto result = layout.padded_shape(TensorShape{std::move(shape)});
  return result ? to_debug(*result) : to_display(result.error());
}

TEST(Layout, PaddedShapeCasesAndErrors) {
  const auto from_end = TensorAxis::FromEnd;
  const auto from_start = TensorAxis::FromStart;
  struct Case {
    const char* name;
    Layout layout;
    Dims shape;
    std::string expected;
  };
  // Padding follows the block size and not the partition count: amp_left turns 100 columns into
  // 128, yet leaves 6 rows over 4 parts at 6. In the replica rows, 4 tiles hold 2 parts twice:
  // stride 2, the default, places them as 0 0 1 1 and stride 1 as 0 1 0 1, while stride 3 cannot
  // give both parts two tiles.
  const Case cases[] = {
      {"amp_left pads columns", Layout::amp_left(64, 4), {8, 100}, "[8, 128]"},
      {"uneven row split", Layout::amp_left(64, 4), {6, 100}, "[6, 128]"},
      {"rank too small", Layout::amp_left(64, 4), {8}, "axis FromEnd(2) is outside rank 1"},
      {"rejected remainder",
       row_major(1, 1, {cut(from_end(1), 1, 64)}),
       {3, 100},
       "axis 1 extent 100 is not divisible by block size 64"},
      {"untiled dimensions stay", row_major(2, 1, {cut(from_start(0), 2)}), {4, 7, 9}, "[4, 7, 9]"},
      {"replicas, default strides", row_major(4, 2, {cut(from_start(0), 2)}), {2}, "[2]"},
      {"replicas, alternating parts", row_major(4, 2, {cut(from_start(0), 2, 1, Padding::Reject, 1)}), {2}, "[2]"},
      {"replicas, stride 3",
       row_major(4, 2, {cut(from_start(0), 2, 1, Padding::Reject, 3)}),
       {2},
       "tile strides do not form the declared partition and replica mapping"},
      {"zero stride",
       row_major(4, 2, {cut(from_start(0), 2, 1, Padding::Reject, 0)}),
       {2},
       "axis tiling must have nonzero partitions and block size"},
      {"tile count mismatch",
       row_major(6, 1, {cut(from_start(0), 2), cut(from_start(1), 4)}),
       {2, 4},
       "layout declares 6 tiles but its tiling implies 8"},
      {"duplicate axis",
       row_major(1, 1, {cut(from_start(1), 1), cut(from_end(1), 1)}),
       {2, 4},
       "axis 1 is tiled more than once"},
      {"extent overflow",
       row_major(1, 1, {cut(from_start(0), 1, 64, Padding::Zero)}),
       {4'294'967'290u},
       "padded extent for axis 0 overflowed"},
      {"no tiles", row_major(0, 1, {}), {2}, "layout has an empty tile group"},
      {"no replicas", row_major(1, 0, {}), {2}, "layout has an empty tile group"},
      {"zero partitions",
       row_major(1, 1, {cut(from_start(0), 0)}),
       {2},
       "axis tiling must have nonzero partitions and block size"},
      {"zero block",
       row_major(1, 1, {cut(from_start(0), 1, 0)}),
       {2},
       "axis tiling must have nonzero partitions and block size"},
      {"implied count overflow",
       row_major(1, 1, {cut(from_start(0), 65535), cut(from_start(1), 65535), cut(from_start(2), 2)}),
       {1, 1, 1},
       "tile count calculation overflowed"},
      {"attention grid past 16 bits",
       Layout::attention_query(65535, 2),
       {65535, 2, 64},
       "layout declares 65535 tiles but its tiling implies 131070"},
      {"attention query", Layout::attention_query(2, 3), {2, 6, 40}, "[2, 6, 48]"},
      {"attention key blocks",
       Layout::attention_key_value(AmpOrder::RightBlocked(64), 2, 2),
       {2, 100, 64},
       "[2, 128, 64]"},
  };
  // EXPECT lets the remaining rows run after a failure, and the name tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(padded(c.layout, c.shape), c.expected) << c.name;
}

TEST(Layout, AxisStrides) {
  const auto axis = TensorAxis::FromStart;
  struct Case {
    TensorTiling tiling;
    std::string expected;
  };
  // A default stride is the replica count times the partitions of the earlier axes: 2 for the
  // first axis, then 2 * 3 = 6. In the second row the explicit 8 replaces only its own stride, and
  // the next axis still gets 6. The last row overflows 32 bits with 65535 * 65535 * 2.
  const Case cases[] = {
      {{24, 2, {cut(axis(0), 3), cut(axis(1), 4)}}, "[2, 6]"},
      {{24, 2, {cut(axis(0), 3, 1, Padding::Reject, 8), cut(axis(1), 4)}}, "[8, 6]"},
      {{8, 1, {cut(axis(0), 2, 1, Padding::Reject, 0)}}, "axis tiling must have nonzero partitions and block size"},
      {{1, 65535, {cut(axis(0), 65535), cut(axis(1), 2)}}, "tile count calculation overflowed"},
  };
  for (const Case& c : cases) {
    auto strides = c.tiling.axis_strides();
    EXPECT_EQ(strides ? to_debug(*strides) : to_display(strides.error()), c.expected);
  }
}

TEST(Layout, FitNeedsABlockPerPartition) {
  // With blocks of 64, 130 columns pad to 192, one block for each of the 3 parts; 128 columns are
  // just 2 blocks, so one part would stay empty. FromEnd(1) has no dimension to name in a scalar.
  const Layout three_parts = row_major(3, 1, {cut(TensorAxis::FromEnd(1), 3, 64, Padding::Zero)});
  EXPECT_TRUE(three_parts.fits(TensorShape{{4, 130}}));   // three blocks after padding
  EXPECT_FALSE(three_parts.fits(TensorShape{{4, 128}}));  // padded fine, but a part gets no block
  EXPECT_FALSE(three_parts.fits(TensorShape{}));          // padded_shape refuses a scalar
}

TEST(Layout, StandardLayoutsCompareAsTheirSpecialCases) {
  // With a single column part, the grid's tiling must be equal to the plain row split over 1472
  // tiles. Only the tiling is compared with amp_left; order and memory class are checked on their
  // own.
  const Layout rows = Layout::amp_output_grid(64, 1472, 1472, 1, false);
  EXPECT_EQ(rows.tiling, Layout::amp_left(64, 1472).tiling);
  EXPECT_EQ(rows.order, ElementOrder::Amp(AmpOrder::Output));
  EXPECT_EQ(rows.memory_class, MemoryClass::Vez21Interleaved);

  const Layout grid = Layout::amp_output_grid(64, 8, 2, 4, false);
  // ASSERT and not EXPECT, because the lines below index both axes.
  ASSERT_EQ(grid.tiling.axes.size(), 2u);
  EXPECT_EQ(grid.tiling.axes[0].axis, TensorAxis::FromEnd(1));
  // Strides 1 and 4 mean that the 4 column parts change from tile to tile, while the 2 row parts
  // change once every 4 tiles, which fills the 8 tiles.
  EXPECT_EQ(grid.tiling.axes[0].tile_stride, std::optional<std::uint16_t>(1));
  EXPECT_EQ(grid.tiling.axes[1].tile_stride, std::optional<std::uint16_t>(4));
  EXPECT_EQ(padded(grid, {6, 200}), "[6, 256]");
  EXPECT_EQ(padded(Layout::amp_output_grid(64, 8, 2, 4, true), {6, 200}), "[6, 256]");

  EXPECT_EQ(Layout::amp_right_grid(32, 64, 16, 1, 16, true), Layout::amp_right(32, 16));
  // 8 tiles hold a grid of 4 parts, so each part is held by 2 tiles. The shape pads from 40 to 64
  // rows.
  const Layout replicated = Layout::amp_right_grid(32, 64, 8, 2, 4, false);
  EXPECT_EQ(replicated.tiling.replicas, 2);
  EXPECT_EQ(padded(replicated, {40, 256}), "[64, 256]");

  // Here the rows are blocked by 16, so 20 becomes 32, and the columns have blocks of 1. The 2 row
  // parts have stride 1 and the 3 column parts stride 2, which covers 6 tiles.
  const Layout transposed = Layout::amp_transposed_output_grid(16, 6, 3, 2);
  EXPECT_EQ(to_debug(transposed.tiling.axes),
            "[AxisTiling { axis: FromEnd(2), partitions: 2, block_size: 16, padding: Zero, tile_stride: Some(1) }, "
            "AxisTiling { axis: FromEnd(1), partitions: 3, block_size: 1, padding: Reject, tile_stride: Some(2) }]");
  EXPECT_EQ(padded(transposed, {20, 6}), "[32, 6]");
  EXPECT_EQ(Layout::attention_output(2, 3).tiling, Layout::attention_query(2, 3).tiling);
}

// The fast test must never accept a mapping that some combination of parts is held by the wrong
// number of tiles; the exhaustive count is the judge.
TEST(Layout, RegularTileMappingNeverAcceptsWhatTheCountRejects) {
  // The seed makes runs repeatable with one standard library. Distributions and shuffle may draw
  // differently in another, so the totals checked at the end are bounds and not exact numbers.
  std::mt19937 random(20261221);
  // Both bounds are included, so pick(0, 1) is a coin toss and pick(0, 2) != 0 holds two times in
  // three.
  auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  int accepted = 0;
  int exact = 0;
  for (int round = 0; round < 20000; ++round) {
    TensorTiling tiling;
    tiling.replicas = static_cast<std::uint16_t>(pick(1, 4));
    // Starts at the replicas and is multiplied by each partition count, so the declared tile count
    // always matches the tiling and only the strides can spoil a mapping. The largest product is 4
    // * 4 * 4 * 4 = 256, well within 16 bits.
    std::uint32_t tiles = tiling.replicas;
    const std::uint32_t axes = pick(0, 3);
    for (std::uint16_t i = 0; i < axes; ++i) {
      AxisTiling axis = cut(TensorAxis::FromStart(i), static_cast<std::uint16_t>(pick(1, 4)));
      // One axis in three keeps an unset stride, so derived and random strides get mixed in one
      // tiling.
      if (pick(0, 2) != 0) axis.tile_stride = static_cast<std::uint16_t>(pick(1, 24));
      tiles *= axis.partitions;
      tiling.axes.push_back(axis);
    }
    // Half the rounds nest the axes in a shuffled order with the replicas split into a factor
    // below, between or above them, the shape of replicated weights; a stride nudged by one
    // makes a near miss.
    if (axes > 0 && pick(0, 1) == 0) {
      std::vector<std::size_t> order(axes);
      for (std::size_t i = 0; i < axes; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), random);
      std::uint32_t replicas_left = tiling.replicas;
      std::uint32_t place = 1;
      for (std::size_t i : order) {
        // The gap is 2, all the replicas left, or 1, and each of these divides what is left
        // without remainder. With 4 replicas and partitions 3 then 2, gaps of 2 and 2 give strides
        // 2 and 12: place goes 2, 6, 12, 24. Replicas never used as a gap end up above the last
        // axis.
        const std::uint32_t gap = replicas_left % 2 == 0 && pick(0, 1) == 0 ? 2 : (pick(0, 1) == 0 ? replicas_left : 1);
        replicas_left /= gap;
        place *= gap;
        tiling.axes[i].tile_stride = static_cast<std::uint16_t>(place);
        place *= tiling.axes[i].partitions;
      }
      if (pick(0, 3) == 0) {
        // The dereference holds because the loop above has just set a stride on every axis.
        auto& stride = *tiling.axes[pick(0, axes - 1)].tile_stride;
        // A stride of 1 can only go up. Going down would give 0, which axis_strides refuses, and
        // the assertion on the strides would then end the test.
        stride = static_cast<std::uint16_t>(stride + (stride > 1 && pick(0, 1) == 0 ? -1 : 1));
      }
    }
    tiling.tile_count = static_cast<std::uint16_t>(tiles);
    auto strides = tiling.axis_strides();
    ASSERT_TRUE(strides);
    const bool is_exact = *has_exact_tile_mapping(tiling, *strides);
    exact += is_exact;
    // Only this direction is asserted: a mapping the fast check accepts must be exact. An exact
    // mapping it does not accept is allowed, and is counted by the difference checked below.
    if (has_regular_tile_mapping(tiling, *strides)) {
      ++accepted;
      ASSERT_TRUE(is_exact) << to_debug(tiling);
    }
  }
  // Both outcomes occur often enough for the check to mean something, and some exact mappings
  // are still left to the count.
  EXPECT_GT(accepted, 2000);
  EXPECT_GT(exact - accepted, 20);
  // Fewer than 19000 exact mappings in 20000 rounds leaves more than 1000 that had to be turned
  // down.
  EXPECT_LT(exact, 19000);
}

TEST(Layout, ShardExtents) {
  const std::vector<AxisTiling> axes{cut(TensorAxis::FromEnd(1), 3, 64, Padding::Zero)};
  const Dims padded_dims{5, 448};
  // The plain extent divides evenly over the parts and rounds down, 448 / 3 = 149. The maximum
  // counts whole blocks: 448 / 64 = 7 blocks over 3 parts gives one part 3 blocks, or 192.
  EXPECT_EQ(padded_axis_shard_extent(axes, padded_dims, 1), 149u);
  EXPECT_EQ(maximum_padded_axis_shard_extent(axes, padded_dims, 1), 192u);
  // Dimension 0 is not named by the tiling, so a shard keeps all 5.
  EXPECT_EQ(padded_axis_shard_extent(axes, padded_dims, 0), 5u);
  EXPECT_EQ(maximum_padded_axis_shard_extent(axes, padded_dims, 0), 5u);
  // Both entries resolve to dimension 1 at rank 2, so their partitions multiply: 448 / (2 * 2) =
  // 112.
  const std::vector<AxisTiling> twice{cut(TensorAxis::FromEnd(1), 2, 16), cut(TensorAxis::FromStart(1), 2, 32)};
  EXPECT_EQ(padded_axis_shard_extent(twice, padded_dims, 1), 112u);
  const std::vector<AxisTiling> huge{cut(TensorAxis::FromEnd(1), 65535), cut(TensorAxis::FromStart(1), 65535),
                                     cut(TensorAxis::FromEnd(1), 2)};
  EXPECT_EQ(padded_axis_shard_extent(huge, padded_dims, 1), std::unexpected(PlanValidationError::ShapeMismatch));
  // One block that fills the whole extent must not overflow: adding block size minus one before
  // dividing would pass 32 bits here.
  const std::vector<AxisTiling> wide{cut(TensorAxis::FromStart(0), 1, 4'000'000'000u)};
  EXPECT_EQ(maximum_padded_axis_shard_extent(wide, Dims{4'000'000'000u}, 0), 4'000'000'000u);
}

TEST(DeferredTransform, MapSlice) {
  const DeferredTransform split = DeferredTransform::SplitLastAxisIntoLeading{4};
  using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const Dims source{2, 10, 64};
  const Dims view{8, 10, 16};
  // The last axis of 64 becomes 4 parts of 16, laid out along the leading axis. View index 5 is 1
  // * 4 + 1, so it reads source index 1 and part 1, columns 16 to 32. Index 7 below is part 3,
  // which begins at 48, so 4 to 9 becomes 52 to 57.
  EXPECT_EQ(split.map_slice(source, view, Ranges{{5, 6}, {0, 10}, {0, 16}}),
            (DeferredSliceMapping{{{1, 2}, {0, 10}, {16, 32}}, {1, 2}}));
  EXPECT_EQ(split.map_slice(source, view, Ranges{{7, 8}, {2, 3}, {4, 9}}),
            (DeferredSliceMapping{{{1, 2}, {2, 3}, {52, 57}}, {1, 2}}));
  // The reversed range matters because 0xFFFFFFFF + 1 wraps to 0 in 32 bits and would look one
  // index deep. The last entry has one range too few for the rank.
  const Ranges none_cases[] = {
      {{5, 7}, {0, 10}, {0, 16}},  // two indexes deep on axis 0
      {{8, 9}, {0, 10}, {0, 16}},  // past the view
      {{5, 6}, {0, 11}, {0, 16}}, {{5, 6}, {0, 10}, {0, 17}}, {{0xFFFFFFFFu, 0}, {0, 10}, {0, 16}}, {{5, 6}, {0, 10}},
  };
  for (const Ranges& ranges : none_cases) EXPECT_EQ(split.map_slice(source, view, ranges), std::nullopt);
  // 60 columns split in 4 give 15, which does not match the view's 16.
  EXPECT_EQ(split.map_slice(Dims{2, 10, 60}, view, Ranges{{5, 6}, {0, 10}, {0, 16}}), std::nullopt);
  // Zero parts must yield no mapping and not a division by zero.
  const DeferredTransform empty = DeferredTransform::SplitLastAxisIntoLeading{0};
  EXPECT_EQ(empty.map_slice(source, view, Ranges{{5, 6}, {0, 10}, {0, 16}}), std::nullopt);
}

}  // namespace
}  // namespace vez_codegen::mid
