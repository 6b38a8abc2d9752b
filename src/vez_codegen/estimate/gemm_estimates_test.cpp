/*
 * Checks the GEMM estimates on small operands with figures worked out by hand and, for remote
 * bytes, on 300 random tilings against a direct sum. The hand-made cases share an output and a
 * left operand cut into the same four row parts, so left rows are local unless a case replaces
 * that operand. The direct sum looks up each tile's part by its index while the estimate steps
 * from tile to tile, which makes it an independent check of the stepping. The partial tensor and
 * the panel buffer rule have tests of their own.
 */
#include "vez_codegen/estimate/gemm_estimates.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vez_codegen/estimate/shard_estimates.hpp"
#include "vez_codegen/estimate/testing.hpp"

namespace vez_codegen::estimate {
namespace {

using namespace testing;
using mid::AmpOrder;
using mid::GemmDistribution;
using mid::GemmOrientation;
using mid::OperatorDispatch;

// One kernel fills both kernel fields, since the estimates tested here do not read them; `columns`
// becomes the output column block.
OperatorDispatch gemm(std::uint32_t inner, std::uint32_t columns, GemmDistribution distribution,
                      GemmOrientation orientation = GemmOrientation::Normal) {
  const mid::TileKernelSpec kernel = mid::TileKernelSpec::Gemm{};
  return OperatorDispatch::BlockedGemm{kernel, kernel, inner, columns, orientation, distribution};
}

const TensorType left_rows = tensor({8, 128}, layout(4, 1, {from_end(2, 4, 1, Padding::Reject), from_end(1, 1, 64)},
                                                     ElementOrder::Amp(AmpOrder::Left)));
const TensorType output_rows = tensor({8, 64}, layout(4, 1, {from_end(2, 4, 1, Padding::Reject), from_end(1, 1, 64)},
                                                      ElementOrder::Amp(AmpOrder::Output), MemoryClass::Vez21Interleaved));

TEST(GemmEstimates, RemoteBytesAndPhases) {
  // Right [128, 64] replicated on every output tile: nothing to fetch.
  const TensorType replicated = tensor({128, 64}, layout(4, 4, {from_end(2, 1, 64), from_end(1, 1, 64)},
                                                         ElementOrder::Amp(AmpOrder::Right)));
  const TensorType local[] = {left_rows, replicated};
  const OperatorDispatch stationary = gemm(64, 64, GemmDistribution::OutputStationary{});
  EXPECT_EQ(gemm_remote_bytes_per_tile(local, output_rows), 0u);
  // No remote bytes means no phases, although K 128 would make two blocks.
  EXPECT_EQ(gemm_exchange_phase_count(stationary, local, output_rows), 0u);

  // Right on tile 0 only: tiles 1 to 3 need all of it, 128 x 64 x 2 bytes.
  const TensorType single = tensor({128, 64}, layout(1, 1, {}, ElementOrder::Amp(AmpOrder::Right)));
  const TensorType remote[] = {left_rows, single};
  EXPECT_EQ(gemm_remote_bytes_per_tile(remote, output_rows), 128u * 64 * 2);
  EXPECT_EQ(gemm_exchange_phase_count(stationary, remote, output_rows), 2u);  // K 128 in blocks of 64

  // Left rows held by other tiles: left split 2 ways, output 4 ways.
  const TensorType left_pairs = tensor({8, 128}, layout(2, 1, {from_end(2, 2, 1, Padding::Reject)},
                                                        ElementOrder::Amp(AmpOrder::Left)));
  const TensorType pairs[] = {left_pairs, replicated};
  // The left part index of tile t is t mod 2: tile 2 holds rows [0, 4) but needs [4, 6).
  EXPECT_EQ(gemm_remote_bytes_per_tile(pairs, output_rows), 2u * 128 * 2);

  const TensorType one[] = {left_rows};
  const TensorType flat = tensor({128}, layout(1, 1, {}));
  const TensorType rank1[] = {left_rows, flat};
  EXPECT_EQ(gemm_remote_bytes_per_tile(one, output_rows), not_computable_bytes);
  EXPECT_EQ(gemm_remote_bytes_per_tile(rank1, output_rows), not_computable_bytes);
  // Not computable bytes still count phases.
  EXPECT_EQ(gemm_exchange_phase_count(stationary, rank1, output_rows), 2u);
  // The same inputs take two phases under a GEMM; another dispatch gives 0 before their bytes are
  // looked at.
  EXPECT_EQ(gemm_exchange_phase_count(OperatorDispatch::SplitHeads{}, remote, output_rows), 0u);
}

// The largest remote bytes of any tile, tile by tile from each axis plan's own part of the tile.
std::uint64_t remote_bytes_tile_by_tile(const TensorType& left, const TensorType& right, const TensorType& output) {
  // Dereferences without a check, so the tensors passed in must have a plan on their last two
  // axes; `from_end` 1 means the last axis.
  const auto plan = [](const TensorType& t, std::size_t from_end) { return *tile_axis_plan(t, t.shape.rank() - from_end); };
  const auto part = [](const TileAxisPlan& p, std::uint32_t t) { return p.part_range(p.part_of(t)); };
  const auto overlap = [](ElementRange a, ElementRange b) -> std::uint64_t {
    return std::max(a.first, b.first) < std::min(a.second, b.second) ? std::min(a.second, b.second) - std::max(a.first, b.first) : 0;
  };
  const std::uint64_t k = left.shape.dimensions.back();
  std::uint64_t batch = 1;
  for (std::size_t d = 0; d + 2 < output.shape.rank(); ++d) batch *= output.shape.dimensions[d];
  std::uint64_t largest = 0;
  for (std::uint32_t t = 0; t < output.format.layout.tiling.tile_count; ++t) {
    const ElementRange ro = part(plan(output, 2), t), co = part(plan(output, 1), t);
    // The overlap never exceeds the range needed, so the difference cannot wrap, and the drawn
    // extents are small enough for plain products.
    const std::uint64_t left_elements = batch * (ro.second - ro.first) * k - batch * overlap(ro, part(plan(left, 2), t)) * k;
    std::uint64_t right_elements = k * (co.second - co.first);
    if (t < right.format.layout.tiling.tile_count) {
      const ElementRange rk = part(plan(right, 2), t);
      right_elements -= overlap(co, part(plan(right, 1), t)) * (std::min<std::uint64_t>(rk.second, k) - rk.first);
    }
    // Both operands have 2-byte elements in these tests, hence one factor for the sum.
    largest = std::max(largest, 2 * (left_elements + right_elements));
  }
  return largest;
}

// Output, left and right cut several ways over tile counts that leave tiles over, with strides
// that interleave the parts: the estimate must be the one each tile's own parts give.
TEST(GemmEstimates, RemoteBytesAreTheLargestOfAnyTilesOwnParts) {
  std::mt19937 random(83);
  const auto draw = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  for (int trial = 0; trial < 300; ++trial) {
    const std::uint32_t batch = draw(1, 3);
    const auto row_parts = static_cast<std::uint16_t>(draw(1, 8));
    const auto column_parts = static_cast<std::uint16_t>(draw(1, 8));
    // The optional extra block makes uneven cuts likely: with 3 row parts and a factor of 1 the
    // extent is 48 or 64, and the 4 blocks of 64 do not divide evenly by 3.
    const std::uint32_t rows = 16 * row_parts * draw(1, 2) + 16 * draw(0, 1);
    const std::uint32_t columns = 16 * column_parts * draw(1, 2) + 16 * draw(0, 1);
    const std::uint32_t inner = 64 * draw(1, 3);
    // A tiling of rows and columns into parts of whole blocks over `tile_count` tiles, a divisor of
    // which is the parts; the strides interleave the parts where nothing is replicated.
    const auto cut = [&](std::uint16_t tile_count, std::uint32_t row_extent, std::uint32_t column_extent) {
      std::uint16_t rp = 1, cp = 1;
      // Redraws until the parts divide the tile count, which one part each way does for any count.
      // The upper bounds keep the parts no more numerous than the blocks of 16 on their axis.
      do {
        rp = static_cast<std::uint16_t>(draw(1, std::min<std::uint32_t>(tile_count, row_extent / 16)));
        cp = static_cast<std::uint16_t>(draw(1, std::min<std::uint32_t>(tile_count / rp, column_extent / 16)));
      } while (tile_count % (rp * cp) != 0);
      const auto replicas = static_cast<std::uint16_t>(tile_count / (rp * cp));
      std::optional<std::uint16_t> row_stride, column_stride;
      // With rp 2 and cp 3 over six tiles, tile t gets row part t mod 2 and column part (t / 2)
      // mod 3, so each pair of parts occurs once.
      if (replicas == 1 && draw(0, 1) == 1) row_stride = 1, column_stride = rp;
      return layout(tile_count, replicas,
                    {from_end(2, rp, 16, Padding::Zero, row_stride), from_end(1, cp, 16, Padding::Zero, column_stride)});
    };
    const auto tiles = static_cast<std::uint16_t>(row_parts * column_parts);
    const TensorType output = tensor({batch, rows, columns}, cut(tiles, rows, columns));
    const TensorType left = tensor({batch, rows, inner}, cut(tiles, rows, inner));
    // The right operand may have fewer tiles than the output, which brings in output tiles that
    // hold none of it.
    const TensorType right = tensor({inner, columns}, cut(static_cast<std::uint16_t>(draw(1, tiles)), inner, columns));
    ASSERT_TRUE(tile_axis_plan(output, 1) && tile_axis_plan(left, 1) && tile_axis_plan(right, 1)) << trial;
    const TensorType inputs[] = {left, right};
    ASSERT_EQ(gemm_remote_bytes_per_tile(inputs, output), remote_bytes_tile_by_tile(left, right, output))
        << "trial " << trial;
  }
}

TEST(GemmEstimates, PartialTensor) {
  EXPECT_EQ(gemm_partial_tensor(gemm(64, 64, GemmDistribution::OutputStationary{}), output_rows), output_rows);
  EXPECT_EQ(gemm_partial_tensor(OperatorDispatch::SplitHeads{}, output_rows), output_rows);
  // Row and column partitions 2 and 3 give six tiles. The last two values do not enter the layout,
  // and the shape stays that of the output.
  const TensorType normal = gemm_partial_tensor(gemm(64, 32, GemmDistribution::ParallelReduction{2, 3, 4, 2}), output_rows);
  EXPECT_EQ(normal.shape, output_rows.shape);
  EXPECT_EQ(normal.format.layout, mid::Layout::amp_output_grid(32, 6, 2, 3, false));
  const TensorType swapped = gemm_partial_tensor(
      gemm(64, 32, GemmDistribution::ParallelReduction{2, 3, 4, 2}, GemmOrientation::Swapped), output_rows);
  // The swapped grid written out: column parts are cut from the second-to-last axis and change
  // with each tile, row parts from the last axis and change after three. Tile 4 gets column part 1
  // and row part 1.
  const mid::Layout expected = layout(6, 1,
                                      {from_end(2, 3, 32, Padding::Zero, std::uint16_t{1}),
                                       from_end(1, 2, 1, Padding::Reject, std::uint16_t{3})},
                                      ElementOrder::Amp(AmpOrder::TransposedOutput), MemoryClass::Vez21Interleaved);
  EXPECT_EQ(swapped.format.layout, expected);
}

TEST(GemmEstimates, PanelBuffer) {
  // With these two the buffer is needed: K 128 is deeper than the inner block of 64, the right
  // operand is not interleaved and an output tile has 64 columns. The cases that expect false each
  // break one of these conditions.
  const OperatorDispatch stationary = gemm(64, 64, GemmDistribution::OutputStationary{});
  const TensorType right = tensor({128, 64}, layout(1, 1, {}, ElementOrder::Amp(AmpOrder::Right)));
  struct Case {
    const char* name;
    TensorType right;
    TensorType output;
    bool expected;
  };
  TensorType interleaved = right;
  interleaved.format.layout.memory_class = MemoryClass::Vez21Interleaved;
  const TensorType split_rows = tensor({128, 64}, layout(2, 1, {from_end(2, 2, 64)}, ElementOrder::Amp(AmpOrder::Right),
                                                         MemoryClass::Vez21Interleaved));
  const TensorType shallow = tensor({64, 64}, layout(1, 1, {}, ElementOrder::Amp(AmpOrder::Right)));
  // Exactly 16 columns a tile, the largest extent that still does without the buffer.
  const TensorType narrow_output = tensor({8, 16}, layout(4, 1, {from_end(2, 4, 1, Padding::Reject)}));
  const Case cases[] = {
      {"deep standard right, 64 columns a tile", right, output_rows, true},
      {"interleaved right", interleaved, output_rows, false},
      {"rows split, even interleaved", split_rows, output_rows, true},
      {"rows no deeper than a block", shallow, output_rows, false},
      {"16 output columns a tile", right, narrow_output, false},
      {"rank 1 right", tensor({64}, layout(1, 1, {})), output_rows, true},
  };
  for (const Case& c : cases) EXPECT_EQ(gemm_uses_panel_buffer(stationary, c.right, c.output), c.expected) << c.name;
  EXPECT_FALSE(gemm_uses_panel_buffer(OperatorDispatch::SplitHeads{}, right, output_rows));
}

}  // namespace
}  // namespace vez_codegen::estimate
