/*
 * Checks the conversion estimates against slow reference computations, then against small cases
 * worked by hand. The traffic reference groups tiles by equal ranges, intersects the groups pair
 * by pair, gathers transfers in a set and takes sums and maxima from there. The run reference
 * visits each element of a piece and counts the breaks between storage offsets; the traffic
 * reference calls it for row-major pieces. Random cases come from fixed seeds, and counters at the
 * end of the random tests make sure that enough of them reached the comparison.
 */
#include "vez_codegen/estimate/conversion_traffic.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "vez_base/debug.hpp"
#include "vez_codegen/estimate/shard_estimates.hpp"
#include "vez_codegen/estimate/testing.hpp"
#include "vez_codegen/storage/amp_matrix.hpp"

namespace vez_codegen::estimate {
namespace {

using namespace testing;
using mid::AmpOrder;

std::vector<std::uint64_t> lengths(const std::vector<ElementRange>& ranges) {
  std::vector<std::uint64_t> out;
  for (auto [a, b] : ranges) out.push_back(b - a);
  return out;
}

// Element by element: the storage offsets of the piece (at the shard's origin), and a run starts at
// each one whose predecessor is not in the piece.
std::uint64_t walked_runs(const mid::ElementOrder& order, Precision precision, const std::vector<std::uint64_t>& piece,
                          const std::vector<std::uint64_t>& shard) {
  // Each extent in `piece` must be at least 1, since an index is compared with its extent only
  // after it was raised. Rank 0 works: the single empty index gives offset 0 and one run.
  const std::size_t rank = piece.size();
  std::set<std::uint64_t> offsets;
  std::vector<std::uint64_t> at(rank, 0);
  // The Left and Output forms treat the leading axes as further rows of one tall matrix, the other
  // forms store one matrix after another. With leading extent 3 and 64 rows, a folded shard has
  // 192 rows.
  const bool folded = order.is_amp(AmpOrder::Kind::Left) || order.is_amp(AmpOrder::Kind::Output);
  std::uint64_t leading = 1;
  for (std::size_t d = 0; d + 2 < rank; ++d) leading *= shard[d];
  while (true) {
    std::uint64_t offset = 0;
    if (!order.amp() || rank < 2) {
      // Row-major offset by repeated multiply and add: in a shard of 4 x 6 a piece of 2 x 3 covers
      // offsets 0, 1, 2 and 6, 7, 8, which are two runs.
      for (std::size_t d = 0; d < rank; ++d) offset = offset * shard[d] + at[d];
    } else {
      std::uint64_t matrix = 0;
      for (std::size_t d = 0; d + 2 < rank; ++d) matrix = matrix * shard[d] + at[d];
      const std::uint64_t rows = shard[rank - 2] * (folded ? leading : 1);
      const std::uint64_t row = (folded ? matrix * shard[rank - 2] : 0) + at[rank - 2];
      auto index = storage::amp_matrix_index(*order.amp(), precision, static_cast<std::uint32_t>(rows),
                                             static_cast<std::uint32_t>(shard[rank - 1]), static_cast<std::uint32_t>(row),
                                             static_cast<std::uint32_t>(at[rank - 1]));
      // Zero marks a shard that the AMP index cannot place; a real piece has at least one run, so
      // the caller can tell the two apart.
      if (!index) return 0;
      offset = (folded ? 0 : matrix * shard[rank - 2] * shard[rank - 1]) + *index;
    }
    offsets.insert(offset);
    // The index counts up like an odometer, last axis fastest. An axis that reaches its extent
    // returns to 0 and carries to the one before it; d ends at 0 only after the whole piece was
    // visited.
    std::size_t d = rank;
    while (d > 0 && ++at[d - 1] == piece[d - 1]) at[--d] = 0;
    if (d == 0) break;
  }
  std::uint64_t runs = 0;
  for (std::uint64_t o : offsets) runs += o == 0 || !offsets.contains(o - 1);
  return runs;
}

std::uint64_t range_bytes(const std::vector<ElementRange>& ranges, std::uint64_t element_bytes) {
  std::uint64_t bytes = element_bytes;
  for (auto [a, b] : ranges) bytes *= b - a;
  return bytes;
}

// Tile by tile, with ordered maps and a set of transfers: slow and plain.
std::optional<ConversionTraffic> naive_traffic(const TensorShape& shape, Precision precision, const Layout& from,
                                               const Layout& to) {
  auto source = layout_extents(shape, from);
  auto destination = layout_extents(shape, to);
  if (!source || !destination) return std::nullopt;
  auto group = [](const TileExtents& extents) {
    // Tiles with equal ranges fall under one key. The inner set is ordered, so its first member is
    // the lowest tile, the one that sends for a source group.
    std::map<std::vector<ElementRange>, std::set<std::uint32_t>> groups;
    for (std::uint32_t t = 0; t < extents.size(); ++t) groups[extents[t]].insert(t);
    return groups;
  };
  const auto sources = group(*source);
  const std::uint64_t e = precision.element_bytes();
  ConversionTraffic out;
  // Keyed by sending tile and piece, so a piece wanted by several destination groups is one
  // transfer and its bytes count once.
  std::set<std::pair<std::uint32_t, std::vector<ElementRange>>> transfers;
  std::map<std::uint32_t, std::uint64_t> sent_runs;
  for (const auto& [d_ranges, d_tiles] : group(*destination)) {
    std::uint64_t total = 0, largest_local = 0, pieces = 0, runs = 0;
    for (const auto& [s_ranges, s_tiles] : sources) {
      auto piece = intersect_ranges(d_ranges, s_ranges);
      if (!piece) continue;
      const std::uint64_t bytes = range_bytes(*piece, e);
      ++pieces;
      total += bytes;
      bool some_in = false, some_out = false;
      // The conditional selects which flag is set, and both can end up true: destination tiles 0
      // and 1 against a source group of tile 0 alone have a local piece and still need a transfer.
      for (std::uint32_t t : d_tiles) (s_tiles.count(t) ? some_in : some_out) = true;
      if (some_in) {
        largest_local = std::max(largest_local, bytes);
        out.has_local_piece = 1;
      }
      if (!some_out) continue;
      const bool inserted = transfers.insert({*s_tiles.begin(), *piece}).second;
      // With an AMP order on either side both run figures stay 0, and the random test clears the
      // same fields before comparing.
      if (from.order.is_row_major() && to.order.is_row_major()) {
        // Runs depend on the extents alone, so the walk may put the piece at the shard's origin.
        const std::uint64_t piece_runs = std::max(walked_runs(to.order, precision, lengths(*piece), lengths(d_ranges)),
                                                  walked_runs(from.order, precision, lengths(*piece), lengths(s_ranges)));
        // The destination counts the runs of each remote piece it receives; the sender counts them
        // only on first insertion, because it sends a repeated piece once.
        runs += piece_runs;
        if (inserted) sent_runs[*s_tiles.begin()] += piece_runs;
      }
    }
    out.maximum_destination_runs = std::max(out.maximum_destination_runs, runs);
    out.maximum_destination_bytes = std::max(out.maximum_destination_bytes, total);
    // The largest local piece is one of the terms of the total, so this subtraction cannot wrap.
    out.maximum_destination_remote_bytes = std::max(out.maximum_destination_remote_bytes, total - largest_local);
    out.maximum_local_bytes = std::max(out.maximum_local_bytes, largest_local);
    out.maximum_destination_pieces = std::max(out.maximum_destination_pieces, pieces);
  }
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> per_source;
  for (const auto& [tile, ranges] : transfers) {
    const std::uint64_t bytes = range_bytes(ranges, e);
    out.remote_bytes += bytes;
    per_source[tile].first += bytes;
    per_source[tile].second += 1;
  }
  out.remote_transfers = transfers.size();
  for (const auto& [tile, sums] : per_source) {
    out.maximum_source_bytes = std::max(out.maximum_source_bytes, sums.first);
    out.maximum_source_transfers = std::max(out.maximum_source_transfers, sums.second);
  }
  for (const auto& [tile, runs] : sent_runs) out.maximum_source_runs = std::max(out.maximum_source_runs, runs);
  // The two maxima in the word count can come from different destination groups. Local bytes of a
  // group never exceed its total, so the difference is not negative, and adding 3 rounds a partial
  // word up: 13 bytes give 4 words.
  out.maximum_destination_copies = from.order == to.order
                                       ? out.maximum_destination_pieces
                                       : (out.maximum_destination_bytes - out.maximum_local_bytes + 3) / 4;
  return out;
}

// A layout of at most 16 tiles that holds `shape`, or nothing after a few tries.
std::optional<Layout> random_layout(std::mt19937& rng, const TensorShape& shape) {
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
  const ElementOrder orders[] = {ElementOrder::RowMajor, ElementOrder::Amp(AmpOrder::Left),
                                 ElementOrder::Amp(AmpOrder::RightBlocked(pick(1, 2) * 32))};
  for (int attempt = 0; attempt < 50; ++attempt) {
    const auto rank = static_cast<std::uint16_t>(shape.rank());
    std::vector<AxisTiling> axes;
    // Starts at the replica count, so that multiplying in each axis's partitions ends at the full
    // tile count: 2 replicas with 3 and 2 partitions make 12 tiles.
    std::uint32_t tiles = pick(1, 2);  // replicas
    const std::uint16_t replicas = static_cast<std::uint16_t>(tiles);
    std::vector<std::uint16_t> dims(rank);
    for (std::uint16_t d = 0; d < rank; ++d) dims[d] = static_cast<std::uint16_t>(d + 1);
    std::shuffle(dims.begin(), dims.end(), rng);
    const std::uint32_t named = pick(0, rank);
    for (std::uint32_t i = 0; i < named; ++i) {
      const auto partitions = static_cast<std::uint16_t>(pick(1, 4));
      if (tiles * partitions > 16) break;
      std::optional<std::uint16_t> stride;
      if (pick(0, 3) == 0) stride = static_cast<std::uint16_t>(pick(1, 8));
      axes.push_back(from_end(dims[i], partitions, pick(1, 4), pick(0, 3) ? Padding::Zero : Padding::Reject, stride));
      tiles *= partitions;
    }
    Layout l = layout(static_cast<std::uint16_t>(tiles), replicas, axes, orders[pick(0, 2)]);
    // A tiling that cannot hold the shape costs one attempt; the next draws everything afresh
    // except the width of the blocked order, chosen once above.
    if (l.padded_shape(shape)) return l;
  }
  return std::nullopt;
}

TEST(ConversionTraffic, MatchesNaiveOracleOnRandomLayouts) {
  std::mt19937 rng(20261221);
  int compared = 0;
  int moving = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint32_t> dims(std::uniform_int_distribution<int>(0, 3)(rng));
    for (auto& d : dims) d = std::uniform_int_distribution<std::uint32_t>(1, 11)(rng);
    const TensorShape shape{dims};
    auto from = random_layout(rng, shape);
    auto to = random_layout(rng, shape);
    if (!from || !to) continue;
    const Precision precision = i % 2 ? Precision::F16 : Precision::F32;
    auto fast = conversion_traffic(shape, precision, *from, *to);
    auto slow = naive_traffic(shape, precision, *from, *to);
    if (slow && slow->remote_transfers > 1) ++moving;
    // AMP storage needs whole groups, which these small logical shapes lack: its runs are checked below.
    if (fast && (from->order.amp() || to->order.amp())) fast->maximum_destination_runs = fast->maximum_source_runs = 0;
    ASSERT_EQ(fast, slow) << vez_base::to_debug(shape) << "\n" << vez_base::to_debug(*from) << "\n"
                          << vez_base::to_debug(*to);
    ++compared;
  }
  // Without these floors the test would pass even if nearly all draws were skipped or all data
  // stayed local.
  EXPECT_GT(compared, 2000);
  EXPECT_GT(moving, 500);
}

TEST(ConversionTraffic, StorageRunsMatchAWalkOfEveryOrder) {
  std::mt19937 rng(4242);
  using mid::ElementOrder;
  const std::vector<ElementOrder> orders = {
      ElementOrder::RowMajor, ElementOrder::Amp(AmpOrder::Left), ElementOrder::Amp(AmpOrder::Right),
      ElementOrder::Amp(AmpOrder::Output), ElementOrder::Amp(AmpOrder::TransposedLeft),
      ElementOrder::Amp(AmpOrder::TransposedRight), ElementOrder::Amp(AmpOrder::RightBlocked(32)),
      ElementOrder::Amp(AmpOrder::TransposedRightBlocked(32))};
  int walked = 0;
  for (int i = 0; i < 400; ++i) {
    // Eight orders and a precision cycle of three share no factor, so each order meets both
    // precisions within its 50 rounds.
    const mid::ElementOrder& order = orders[i % orders.size()];
    const Precision precision = i % 3 ? Precision::F16 : Precision::F32;
    // Whole blocks of 32 rows and columns, the shard and a piece of it in block steps.
    const std::size_t rank = 2 + rng() % 2;
    std::vector<std::uint64_t> shard(rank), piece(rank);
    for (std::size_t d = 0; d < rank; ++d) {
      const bool matrix = d + 2 >= rank;
      shard[d] = matrix ? 32 * (1 + rng() % 3) : 1 + rng() % 3;
      const std::uint64_t step = matrix ? 32 : 1;
      piece[d] = step * (1 + rng() % (shard[d] / step));
    }
    const std::uint64_t expected = walked_runs(order, precision, piece, shard);
    // Zero means the walk had no index for this shard and there is nothing to compare. The floor
    // at the end allows at most 99 such rounds of the 400.
    if (expected == 0) continue;
    ++walked;
    EXPECT_EQ(storage_runs(order, precision, piece, shard), expected)
        << vez_base::to_debug(order) << " piece " << vez_base::to_debug(piece) << " shard " << vez_base::to_debug(shard);
  }
  EXPECT_GT(walked, 300);
}

TEST(ConversionTraffic, SameLayoutIsAllLocal) {
  const Layout rows = layout(4, 1, {from_end(2, 4, 1, Padding::Reject)});
  auto t = conversion_traffic(TensorShape{{8, 6}}, Precision::F16, rows, rows);
  ASSERT_TRUE(t);
  ConversionTraffic expected;
  // The local piece still counts as one step because the orders agree. Fields not set here must be
  // 0, as the whole struct is compared.
  expected.maximum_destination_copies = 1;
  expected.maximum_destination_bytes = 2 * 6 * 2;
  expected.maximum_local_bytes = 2 * 6 * 2;
  expected.maximum_destination_pieces = 1;
  expected.has_local_piece = 1;
  EXPECT_EQ(*t, expected);
}

TEST(ConversionTraffic, RowsToColumnsAndReplicas) {
  // Rows over 2 tiles to columns over 2 tiles: each destination keeps one quarter, receives one.
  const TensorShape shape{{4, 6}};
  const Layout rows = layout(2, 1, {from_end(2, 2, 1, Padding::Reject)});
  const Layout columns = layout(2, 1, {from_end(1, 2, 1, Padding::Reject)}, ElementOrder::Amp(AmpOrder::Left));
  auto t = conversion_traffic(shape, Precision::F16, rows, columns);
  ASSERT_TRUE(t);
  // Each tile holds two rows and sends the half of them that lies in the other tile's columns: 2 x
  // 3 elements of 2 bytes, 12 bytes.
  EXPECT_EQ(t->remote_transfers, 2u);
  EXPECT_EQ(t->remote_bytes, 2u * 2 * 3 * 2);
  EXPECT_EQ(t->maximum_source_transfers, 1u);
  EXPECT_EQ(t->maximum_destination_bytes, 24u);
  EXPECT_EQ(t->maximum_local_bytes, 12u);
  EXPECT_EQ(t->maximum_destination_remote_bytes, 12u);
  EXPECT_EQ(t->maximum_destination_copies, 3u);  // 12 bytes not held, in 4-byte words
  // Two replicas over four tiles form one group each for tiles 2k and 2k + 1.
  const Layout replicated = layout(4, 2, {from_end(2, 2, 1, Padding::Reject)});
  auto r = conversion_traffic(shape, Precision::F16, replicated, replicated);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->remote_transfers, 0u);
  EXPECT_EQ(r->maximum_destination_pieces, 1u);
  // Replicating one tile's tensor: tile 0 keeps it, tile 1 of the same group needs a transfer.
  auto gather = conversion_traffic(TensorShape{{3}}, Precision::F16, layout(1, 1, {}, ElementOrder::Amp(AmpOrder::Left)),
                                   layout(2, 2, {}));
  ASSERT_TRUE(gather);
  EXPECT_EQ(gather->remote_transfers, 1u);
  EXPECT_EQ(gather->has_local_piece, 1u);
  EXPECT_EQ(gather->maximum_destination_copies, 0u);  // every byte is held by some tile of the group
  // A six-byte remainder counts two words.
  auto words = conversion_traffic(TensorShape{{7}}, Precision::F16, layout(2, 1, {from_end(1, 2, 2)}),
                                  layout(1, 1, {}, ElementOrder::Amp(AmpOrder::Left)));
  ASSERT_TRUE(words);
  EXPECT_EQ(words->maximum_destination_bytes, 14u);
  EXPECT_EQ(words->maximum_local_bytes, 8u);  // [0, 4) on tile 0, [4, 7) from tile 1
  EXPECT_EQ(words->maximum_destination_copies, 2u);
}

TEST(ConversionTraffic, NoResultWhenALayoutCannotHoldTheShape) {
  // Two parts in blocks of 4 would need 8 elements, and Reject refuses to pad 6 up to that. The
  // layout is tried on each side in turn.
  const Layout bad = layout(2, 1, {from_end(1, 2, 4, Padding::Reject)});
  EXPECT_FALSE(conversion_traffic(TensorShape{{6}}, Precision::F16, bad, layout(1, 1, {})));
  EXPECT_FALSE(conversion_traffic(TensorShape{{6}}, Precision::F16, layout(1, 1, {}), bad));
}

}  // namespace
}  // namespace vez_codegen::estimate
