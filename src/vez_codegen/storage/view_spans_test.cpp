/*
 * Compares the span listings with a reference built here one element at a time, then fixes single
 * cases with offsets worked out by hand. The helpers build a shard, cut a window from it, map box
 * coordinates to an element index and gather the bytes of each visited element into spans. The
 * first test ties both the listings and the element walk to that reference. The test on larger
 * shards then takes the walk itself as its reference. The last tests cover ranks, empty shards,
 * padding and the errors of views that don't fit.
 */
#include "vez_codegen/storage/view_spans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "vez_base/debug.hpp"
#include "vez_codegen/storage/amp_matrix.hpp"

namespace vez_codegen::storage {
namespace {

using low::LowShard;
using low::ShardExtent;
using low::ShardView;
using mid::AmpOrder;
using mid::ElementOrder;
using mid::Precision;

// A shard whose extents start at `starts` and store `sizes` elements, the last `padding` of each
// axis being padding.
LowShard make_shard(ElementOrder order, Precision precision, std::vector<std::uint32_t> sizes,
                    std::vector<std::uint32_t> starts = {}, std::vector<mid::AxisTiling> tiling = {}) {
  LowShard shard;
  shard.id = low::LowShardId{3};
  shard.tensor.format.precision = precision;
  shard.tensor.format.layout.order = order;
  shard.tensor.format.layout.tiling.axes = std::move(tiling);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Without `starts` each axis begins at 0; otherwise `starts` needs one entry per size, as the
    // index is unchecked.
    const std::uint32_t start = starts.empty() ? 0 : starts[i];
    // The tensor ends exactly where the shard does: start 128 with size 64 gives a dimension of
    // 192.
    shard.tensor.shape.dimensions.push_back(start + sizes[i]);
    // Logical and physical end are equal, so the shard has no padding until a test lowers
    // `logical_end` itself.
    shard.extents.push_back(ShardExtent{static_cast<std::uint16_t>(i), start, start + sizes[i], start + sizes[i]});
  }
  return shard;
}

// Ranges are half-open and count from the shard's start, while the view holds tensor coordinates:
// {32, 64} on an axis starting at 64 becomes 96 to 128. Axes beyond the given ranges stay whole.
ShardView window(const LowShard& shard, std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  ShardView view = shard.full_view();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    view.extents[i].start = shard.extents[i].start + ranges[i].first;
    view.extents[i].physical_end = shard.extents[i].start + ranges[i].second;
    view.extents[i].logical_end = view.extents[i].physical_end;
  }
  return view;
}

// The element index of box coordinates `at`, from the public element mapping alone.
std::uint32_t reference_index(const LowShard& shard, const std::vector<std::uint32_t>& at) {
  const auto& order = shard.tensor.format.layout.order;
  std::vector<std::uint32_t> sizes;
  // Sizes run to the physical end, so padding elements count in every stride.
  for (const auto& e : shard.extents) sizes.push_back(e.physical_end - e.start);
  const std::size_t n = sizes.size();
  auto row_major = [&](std::size_t axes) {
    std::uint64_t index = 0;
    // For sizes {2, 3, 4} and `at` {1, 2, 3} the index grows 1, 5, 23.
    for (std::size_t i = 0; i < axes; ++i) index = index * sizes[i] + at[i];
    return index;
  };
  if (order.is_row_major()) return static_cast<std::uint32_t>(row_major(n));
  const AmpOrder amp = *order.amp();
  // Needs at least two axes, since `n - 2` would wrap below that; the rank-one AMP shard is
  // therefore checked without this reference.
  const std::uint64_t leading = row_major(n - 2);
  const std::uint32_t rows = sizes[n - 2];
  const std::uint32_t columns = sizes[n - 1];
  // Left and Output fold the leading axes into the rows of one tall matrix. Sizes {2, 64, 64} at
  // {1, 3, 5} give a matrix of 128 rows and ask for row 1 * 64 + 3 = 67, column 5. The other
  // orders store one matrix per leading index, so the same element lies 4096 elements in, plus its
  // index within a 64 by 64 matrix.
  if (amp == AmpOrder::Left || amp == AmpOrder::Output) {
    std::uint64_t leading_count = 1;
    for (std::size_t i = 0; i + 2 < n; ++i) leading_count *= sizes[i];
    return *amp_matrix_index(amp, shard.tensor.format.precision, static_cast<std::uint32_t>(leading_count * rows),
                             columns, static_cast<std::uint32_t>(leading * rows + at[n - 2]), at[n - 1]);
  }
  return static_cast<std::uint32_t>(leading * rows * columns) +
         *amp_matrix_index(amp, shard.tensor.format.precision, rows, columns, at[n - 2], at[n - 1]);
}

// Both lists cover the same elements. They differ in the sequence in which elements reach
// `merge_into`, and so in which neighbours are joined.
struct Reference {
  std::vector<ByteSpan> storage_order;
  std::vector<ByteSpan> logical_order;
};

// Looks only at the last span, so the order of calls decides the result: two-byte elements at 0,
// 2, 4 become {0, 6}, while 2 followed by 0 stays two spans.
void merge_into(std::vector<ByteSpan>& spans, std::uint32_t offset, std::uint32_t length) {
  if (!spans.empty() && spans.back().offset + spans.back().length == offset) {
    spans.back().length += length;
  } else {
    spans.push_back({offset, length});
  }
}

// Both listings, element by element.
Reference reference_spans(const LowShard& shard, const ShardView& view) {
  const std::uint32_t e = shard.tensor.format.precision.element_bytes();
  std::vector<std::uint32_t> lo, hi;
  for (std::size_t i = 0; i < view.extents.size(); ++i) {
    // Turns tensor coordinates into box coordinates; a view starting before its shard would wrap
    // here, so only views inside the shard may be passed.
    lo.push_back(view.extents[i].start - shard.extents[i].start);
    hi.push_back(view.extents[i].physical_end - shard.extents[i].start);
  }
  Reference reference;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> at = lo;
  bool empty = false;
  // An axis with no elements empties the whole view. This has to be known beforehand, because the
  // loop below visits an element before it tests any bound.
  for (std::size_t i = 0; i < lo.size(); ++i) empty = empty || lo[i] == hi[i];
  while (!empty) {
    const std::uint32_t offset = reference_index(shard, at) * e;
    offsets.push_back(offset);
    merge_into(reference.logical_order, offset, e);
    std::size_t i = at.size();
    bool done = true;
    // Counts up like an odometer with the last axis fastest: from {0, 2} with ends {2, 4} it
    // visits {0, 2}, {0, 3}, {1, 2}, {1, 3}. An axis reaching its end goes back to `lo` and
    // carries into the one before; when the first axis carries too, `done` stays true.
    while (i-- > 0) {
      if (++at[i] < hi[i]) {
        done = false;
        break;
      }
      at[i] = lo[i];
    }
    if (done) break;
  }
  // Sorting must come before merging, since elements that touch in storage may have been visited
  // far apart.
  std::sort(offsets.begin(), offsets.end());
  for (std::uint32_t offset : offsets) merge_into(reference.storage_order, offset, e);
  return reference;
}

// A failed listing counts as false, as in `view_in_whole_words`; an empty listing counts as true.
bool in_whole_words(const std::expected<std::vector<ByteSpan>, StorageError>& spans) {
  return spans && std::all_of(spans->begin(), spans->end(), whole_words);
}

mid::AxisTiling tiled(mid::TensorAxis axis, std::uint32_t block) {
  mid::AxisTiling tiling;
  tiling.axis = axis;
  tiling.block_size = block;
  return tiling;
}

// Every order and precision on small shapes (one or two leading axes, square and non-square
// matrices that meet every order's conditions), under random windows; band-aligned windows of the
// blocked orders too. Rows and columns differ so that a stride taken from the wrong one shows, and
// two leading axes so that folding them into rows or matrices is checked beyond one axis.
TEST(ViewByteSpans, EveryListingEqualsTheElementReference) {
  // The fixed seed draws the same windows on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (Precision precision : {Precision::F8F143(2), Precision::F16, Precision::F32}) {
    const auto g = static_cast<std::uint16_t>(amp_group_width(precision));
    std::vector<ElementOrder> orders = {ElementOrder::RowMajor};
    for (AmpOrder amp : {AmpOrder::Left, AmpOrder::TransposedLeft, AmpOrder::Right, AmpOrder::TransposedRight,
                         AmpOrder::RightBlocked(g), AmpOrder::RightBlocked(static_cast<std::uint16_t>(2 * g)),
                         AmpOrder::TransposedRightBlocked(g), AmpOrder::Output, AmpOrder::TransposedOutput}) {
      orders.push_back(ElementOrder::Amp(amp));
    }
    const std::vector<std::vector<std::uint32_t>> shapes = {{2, 64, 64}, {3, 64, 64}, {3, 128, 64}, {2, 64, 128},
                                                            {2, 3, 128, 64}};
    for (const ElementOrder& order : orders) {
      for (const std::vector<std::uint32_t>& sizes : shapes) {
        // Non-zero starts make a listing that forgets to subtract the shard's start give wrong
        // offsets. The starts of the last two axes are multiples of the 32-element tiling blocks.
        std::vector<std::uint32_t> starts(sizes.size(), 1);
        starts[sizes.size() - 2] = 64;
        starts[sizes.size() - 1] = 128;
        LowShard shard = make_shard(order, precision, sizes, starts,
                                    {tiled(mid::TensorAxis::FromEnd(1), 32), tiled(mid::TensorAxis::FromEnd(2), 32)});
        SCOPED_TRACE(vez_base::to_debug(order) + " " + vez_base::to_debug(precision) + " " + vez_base::to_debug(sizes));
        auto check = [&](const ShardView& view) {
          SCOPED_TRACE(vez_base::to_debug(view.extents));
          const Reference reference = reference_spans(shard, view);
          EXPECT_EQ(view_byte_spans(shard, view), reference.storage_order);
          EXPECT_EQ(view_in_whole_words(shard, view), in_whole_words(reference.storage_order));
          EXPECT_EQ(walk_view_byte_spans(shard, view), reference.storage_order);
          EXPECT_EQ(logical_view_byte_spans(shard, view), reference.logical_order);
        };
        // The whole of every axis but the last two, then the given ranges of those two.
        auto matrices = [&](std::pair<std::uint32_t, std::uint32_t> rows, std::pair<std::uint32_t, std::uint32_t> columns) {
          std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
          for (std::size_t i = 0; i + 2 < sizes.size(); ++i) ranges.emplace_back(0, sizes[i]);
          ranges.push_back(rows);
          ranges.push_back(columns);
          return window(shard, ranges);
        };
        for (int trial = 0; trial < 12; ++trial) {
          std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
          for (std::uint32_t size : sizes) {
            // The remainder of `size + 1` lets both bounds reach the end of the axis; equal draws
            // give an empty window.
            std::uint32_t a = random() % (size + 1), b = random() % (size + 1);
            ranges.emplace_back(std::min(a, b), std::max(a, b));
          }
          check(window(shard, ranges));
        }
        const std::uint32_t rows = sizes[sizes.size() - 2], columns = sizes.back();
        for (std::uint32_t band = 0; band < rows; band += 32) {
          check(matrices({band, band + 32}, {0, columns}));
          // Leaving out the first 32 columns checks a band of rows that doesn't span the full
          // width.
          check(matrices({band, band + 32}, {32, columns}));
        }
        for (std::uint32_t band = 0; band < columns; band += 32) check(matrices({0, rows}, {band, band + 32}));
        check(shard.full_view());
      }
    }
  }
}

// Small windows of large shards, where the listing sorts the window's own runs instead of marking
// the whole shard: every order and precision, random shard sizes and window offsets and sizes,
// against the element walk.
TEST(ViewByteSpans, SmallWindowsOfLargeShardsEqualTheElementWalk) {
  std::mt19937 random(11);
  for (Precision precision : {Precision::F8F143(2), Precision::F16, Precision::F32}) {
    const auto g = static_cast<std::uint16_t>(amp_group_width(precision));
    for (AmpOrder amp : {AmpOrder::Left, AmpOrder::TransposedLeft, AmpOrder::Right, AmpOrder::TransposedRight,
                         AmpOrder::RightBlocked(g), AmpOrder::TransposedRightBlocked(g), AmpOrder::Output,
                         AmpOrder::TransposedOutput}) {
      for (int trial = 0; trial < 6; ++trial) {
        // Multiples of 32 meet every order's conditions at every precision.
        std::vector<std::uint32_t> sizes;
        // Odd trials add a leading axis of 1 or 2, so shards with and without one are both
        // covered.
        if (trial % 2 == 1) sizes.push_back(1 + random() % 2);
        // Gives 32 to 384 rows and 32 to 128 columns, against windows of at most 48 elements per
        // axis.
        sizes.push_back(32 * (1 + random() % 12));
        sizes.push_back(32 * (1 + random() % 4));
        const LowShard shard = make_shard(ElementOrder::Amp(amp), precision, sizes, {},
                                          {tiled(mid::TensorAxis::FromEnd(1), 32), tiled(mid::TensorAxis::FromEnd(2), 32)});
        SCOPED_TRACE(vez_base::to_debug(amp) + " " + vez_base::to_debug(precision) + " " + vez_base::to_debug(sizes));
        for (int window_trial = 0; window_trial < 16; ++window_trial) {
          // Every third window lies on 16-element boundaries, where whole words follow from the shape.
          const bool aligned = window_trial % 3 == 0;
          std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
          for (std::uint32_t size : sizes) {
            std::uint32_t length = 1 + random() % std::min<std::uint32_t>(size, 20);
            // The offset leaves room for the length: size 64 with length 20 allows 0 to 44, so the
            // window stays inside the shard and is never empty.
            std::uint32_t offset = random() % (size - length + 1);
            // A leading axis of 1 or 2 isn't a multiple of 16 and keeps its random range even in
            // an aligned window.
            if (aligned && size % 16 == 0) {
              length = 16 * (1 + random() % std::min<std::uint32_t>(size / 16, 3));
              // For size 32 a length of 16 may start at 0 or 16, and a length of 32 only at 0.
              offset = 16 * (random() % ((size - length) / 16 + 1));
            }
            ranges.emplace_back(offset, offset + length);
          }
          const ShardView view = window(shard, ranges);
          SCOPED_TRACE(vez_base::to_debug(view.extents));
          const auto walked = walk_view_byte_spans(shard, view);
          EXPECT_EQ(view_byte_spans(shard, view), walked);
          EXPECT_EQ(view_in_whole_words(shard, view), in_whole_words(walked));
        }
      }
    }
  }
}

TEST(ViewByteSpans, BlockedBandIsOneSpanPerMatrix) {
  LowShard shard = make_shard(ElementOrder::Amp(AmpOrder::RightBlocked(64)), Precision::F16, {2, 128, 64}, {},
                              {tiled(mid::TensorAxis::FromEnd(1), 64)});
  const ShardView rows = window(shard, {{0, 2}, {64, 128}, {0, 64}});
  // Each matrix takes 128 * 64 * 2 = 16384 bytes, and rows 64 to 128 are its second half: 8192
  // bytes at 8192, then again at 16384 + 8192 = 24576.
  const std::vector<ByteSpan> expected = {{8192, 8192}, {24576, 8192}};
  EXPECT_EQ(view_byte_spans(shard, rows), expected);
  EXPECT_EQ(walk_view_byte_spans(shard, rows), expected);
}

TEST(ViewByteSpans, WholeShardsAndRankEdges) {
  // A whole view is one span whatever the order, also where the order could not hold the shard.
  LowShard amp_rank_one = make_shard(ElementOrder::Amp(AmpOrder::Right), Precision::F16, {40});
  EXPECT_EQ(view_byte_spans(amp_rank_one, amp_rank_one.full_view()), (std::vector<ByteSpan>{{0, 80}}));
  // Part of the shard can't be placed without applying the order, which needs two axes, so this
  // fails where the whole view succeeds.
  EXPECT_EQ(view_byte_spans(amp_rank_one, window(amp_rank_one, {{0, 20}})),
            std::unexpected(StorageError{StorageError::AmpRank{}}));
  // Without axes the shard still stores one element, here of four bytes.
  LowShard scalar = make_shard(ElementOrder::RowMajor, Precision::F32, {});
  EXPECT_EQ(view_byte_spans(scalar, scalar.full_view()), (std::vector<ByteSpan>{{0, 4}}));
  EXPECT_EQ(logical_view_byte_spans(scalar, scalar.full_view()), (std::vector<ByteSpan>{{0, 4}}));
  // More axes than a box holds inline.
  for (ElementOrder order : {ElementOrder::RowMajor, ElementOrder::Amp(AmpOrder::Output)}) {
    // The six leading axes hold 8 combinations, which Output folds into 8 * 16 = 128 rows.
    LowShard deep = make_shard(order, Precision::F16, {2, 1, 2, 1, 2, 1, 16, 16});
    const ShardView part = window(deep, {{1, 2}, {0, 1}, {0, 2}, {0, 1}, {1, 2}, {0, 1}, {3, 9}, {2, 7}});
    const Reference reference = reference_spans(deep, part);
    EXPECT_EQ(view_byte_spans(deep, part), reference.storage_order);
    EXPECT_EQ(walk_view_byte_spans(deep, part), reference.storage_order);
    EXPECT_EQ(logical_view_byte_spans(deep, part), reference.logical_order);
  }
  LowShard empty = make_shard(ElementOrder::Amp(AmpOrder::Right), Precision::F16, {0, 16});
  // The whole view of an empty shard is one span of length zero, while an empty window of it lists
  // no span.
  EXPECT_EQ(view_byte_spans(empty, empty.full_view()), (std::vector<ByteSpan>{{0, 0}}));
  EXPECT_EQ(view_byte_spans(empty, window(empty, {{0, 0}, {0, 8}})), std::vector<ByteSpan>{});
}

TEST(ViewByteSpans, RowMajorColumnsAndPaddingRows) {
  LowShard shard = make_shard(ElementOrder::RowMajor, Precision::F16, {3, 8});
  shard.extents[0].logical_end = 2;  // row 2 is padding
  ShardView columns = window(shard, {{0, 3}, {2, 5}});
  // Row 2 is padding in the view as well, yet its span {36, 6} is still expected, because spans
  // run to the physical end.
  columns.extents[0].logical_end = 2;
  const std::vector<ByteSpan> expected = {{4, 6}, {20, 6}, {36, 6}};
  EXPECT_EQ(view_byte_spans(shard, columns), expected);
  EXPECT_EQ(logical_view_byte_spans(shard, columns), expected);
}

TEST(ViewByteSpans, LogicalOrderOfAnAmpShardDiffersFromStorageOrder) {
  LowShard shard = make_shard(ElementOrder::Amp(AmpOrder::Output), Precision::F16, {2, 16});
  // A row takes 16 * 2 = 32 bytes, so the second row repeats the first one's spans 32 bytes later.
  // Positions 0 and 1 touch and join; position 4 starts at byte 8.
  const ShardView first_columns = window(shard, {{0, 2}, {0, 3}});
  // Columns 0, 1, 2 of each row sit at positions 0, 1, 4.
  EXPECT_EQ(view_byte_spans(shard, first_columns), (std::vector<ByteSpan>{{0, 4}, {8, 2}, {32, 4}, {40, 2}}));
  EXPECT_EQ(logical_view_byte_spans(shard, first_columns),
            (std::vector<ByteSpan>{{0, 4}, {8, 2}, {32, 4}, {40, 2}}));
  const ShardView transposed = window(shard, {{0, 2}, {8, 10}});
  // Columns 8 and 9 sit at positions 2 and 3 of each row.
  EXPECT_EQ(view_byte_spans(shard, transposed), (std::vector<ByteSpan>{{4, 4}, {36, 4}}));
  // Columns 1 and 2 sit at positions 1 and 4, so they don't join although they are neighbours in
  // the view.
  const ShardView mixed = window(shard, {{0, 1}, {1, 3}});
  EXPECT_EQ(view_byte_spans(shard, mixed), (std::vector<ByteSpan>{{2, 2}, {8, 2}}));
  EXPECT_EQ(logical_view_byte_spans(shard, mixed), (std::vector<ByteSpan>{{2, 2}, {8, 2}}));
  const ShardView backwards = window(shard, {{0, 1}, {7, 9}});
  // Column 7 is at position 13, column 8 at position 2: storage order reverses them.
  EXPECT_EQ(view_byte_spans(shard, backwards), (std::vector<ByteSpan>{{4, 2}, {26, 2}}));
  EXPECT_EQ(logical_view_byte_spans(shard, backwards), (std::vector<ByteSpan>{{26, 2}, {4, 2}}));
}

TEST(ViewByteSpans, InvalidViews) {
  LowShard shard = make_shard(ElementOrder::RowMajor, Precision::F16, {4, 4}, {4, 0});
  ShardView other = shard.full_view();
  // The extents still match; the shard id alone causes the error.
  other.shard = low::LowShardId{4};
  EXPECT_EQ(view_byte_spans(shard, other), std::unexpected(StorageError{StorageError::WrongShard{}}));
  const auto invalid = std::unexpected(StorageError{StorageError::InvalidView{}});
  ShardView fewer = shard.full_view();
  fewer.extents.pop_back();
  EXPECT_EQ(view_byte_spans(shard, fewer), invalid);
  ShardView before = shard.full_view();
  // The shard's first axis starts at 4, so 3 lies before it.
  before.extents[0].start = 3;
  EXPECT_EQ(view_byte_spans(shard, before), invalid);
  ShardView beyond = shard.full_view();
  beyond.extents[1].physical_end = 5;
  EXPECT_EQ(logical_view_byte_spans(shard, beyond), invalid);
  ShardView other_axis = shard.full_view();
  // The ranges fit, but the second extent now names axis 0 where the shard has axis 1.
  other_axis.extents[1].axis = 0;
  EXPECT_EQ(view_byte_spans(shard, other_axis), invalid);
  // This function returns no error, so an invalid view shows only as false.
  EXPECT_FALSE(view_in_whole_words(shard, before));
  // 2^16 * 2^14 elements of four bytes make exactly 2^32 bytes, the smallest size that is refused.
  LowShard huge = make_shard(ElementOrder::RowMajor, Precision::F32, {1u << 16, 1u << 14});
  EXPECT_EQ(view_byte_spans(huge, huge.full_view()), std::unexpected(StorageError{StorageError::Overflow{}}));
}

}  // namespace
}  // namespace vez_codegen::storage
