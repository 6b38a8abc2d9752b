#include "vez_codegen/estimate/gemm_estimates.hpp"

#include <gtest/gtest.h>

#include "vez_codegen/estimate/shard_estimates.hpp"
#include "vez_codegen/estimate/testing.hpp"

namespace vez_codegen::estimate {
namespace {

using namespace testing;
using mid::AmpOrder;
using mid::GemmDistribution;
using mid::GemmOrientation;
using mid::OperatorDispatch;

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
  EXPECT_EQ(gemm_exchange_phase_count(OperatorDispatch::SplitHeads{}, remote, output_rows), 0u);
}

TEST(GemmEstimates, PartialTensor) {
  EXPECT_EQ(gemm_partial_tensor(gemm(64, 64, GemmDistribution::OutputStationary{}), output_rows), output_rows);
  EXPECT_EQ(gemm_partial_tensor(OperatorDispatch::SplitHeads{}, output_rows), output_rows);
  const TensorType normal = gemm_partial_tensor(gemm(64, 32, GemmDistribution::ParallelReduction{2, 3, 4, 2}), output_rows);
  EXPECT_EQ(normal.shape, output_rows.shape);
  EXPECT_EQ(normal.format.layout, mid::Layout::amp_output_grid(32, 6, 2, 3, false));
  const TensorType swapped = gemm_partial_tensor(
      gemm(64, 32, GemmDistribution::ParallelReduction{2, 3, 4, 2}, GemmOrientation::Swapped), output_rows);
  const mid::Layout expected = layout(6, 1,
                                      {from_end(2, 3, 32, Padding::Zero, std::uint16_t{1}),
                                       from_end(1, 2, 1, Padding::Reject, std::uint16_t{3})},
                                      ElementOrder::Amp(AmpOrder::TransposedOutput), MemoryClass::Vez21Interleaved);
  EXPECT_EQ(swapped.format.layout, expected);
}

TEST(GemmEstimates, PanelBuffer) {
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
