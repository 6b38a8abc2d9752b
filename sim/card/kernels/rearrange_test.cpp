/*
 * Checks the conversions against test_fixture's coordinate formulas, which map storage index to
 * row and column independently of the tables the kernels use. Packing is tested by decoding its
 * result, unpacking by encoding its input. Sources sit at byte 0 with the output directly behind
 * them, except in the refusal cases.
 */
#include "sim/card/kernels/rearrange.hpp"

#include <gtest/gtest.h>

#include "sim/card/kernels/test_fixture.hpp"
#include "vez_base/debug.hpp"

namespace vez_sim {
namespace {

using testing::decode;
using testing::encode;

TEST(RowMajorToAmp, EveryTargetEveryMatrixWithZeroPadding) {
  const RowMajorToAmpShape cases[] = {
      // Leading axes fold into Left's rows.
      {{AmpOrderKind::Left}, 2, 5, 6, 20, 32},
      // A partial key block.
      {{AmpOrderKind::TransposedRight}, 1, 40, 64, 16, 16},
      // A value block with padded head width, for two batch-heads; then a block size the
      // order alone does not give.
      {{AmpOrderKind::RightBlocked, 64}, 2, 25, 64, 72, 80},
      {{AmpOrderKind::RightBlocked, 32}, 1, 64, 64, 16, 16},
  };
  for (const auto& shape : cases) {
    SCOPED_TRACE(vez_base::to_debug(shape.target));
    const std::uint32_t lr = shape.logical_rows, pr = shape.physical_rows;
    const std::uint32_t lc = shape.logical_columns, pc = shape.physical_columns;
    const auto source = testing::values(std::size_t{shape.matrices} * lr * lc, 20);
    const std::size_t output = 2 * source.size();
    // The 0xFF fill makes an unwritten padding element visible: 0xFFFF is an F16 NaN, which
    // compares unequal to the expected zero.
    std::vector<std::uint8_t> memory(output + 2 * std::size_t{shape.matrices} * pr * pc, 0xFF);
    for (std::size_t i = 0; i < source.size(); ++i) testing::put(memory, 2 * i, 2, source[i]);

    ASSERT_TRUE(run_row_major_to_amp_f16(memory, {output, 0}, shape));

    auto expected = [&](std::uint32_t m, std::uint32_t r, std::uint32_t c) {
      return r < lr && c < lc ? source[(std::size_t{m} * lr + r) * lc + c] : 0.0f;
    };
    if (shape.target.kind == AmpOrderKind::Left) {
      // Left is one matrix of matrices * pr rows, so it is decoded whole; the other orders are
      // decoded one matrix at a time, since each has its own storage order.
      const auto got = decode(memory, output, shape.target, 2, shape.matrices * pr, pc);
      for (std::uint32_t row = 0; row < shape.matrices * pr; ++row) {
        for (std::uint32_t c = 0; c < pc; ++c) {
          ASSERT_EQ(got[row * pc + c], expected(row / pr, row % pr, c)) << row << ", " << c;
        }
      }
    } else {
      for (std::uint32_t m = 0; m < shape.matrices; ++m) {
        const auto got = decode(memory, output + 2 * std::size_t{m} * pr * pc, shape.target, 2, pr, pc);
        for (std::uint32_t r = 0; r < pr; ++r) {
          for (std::uint32_t c = 0; c < pc; ++c) {
            ASSERT_EQ(got[r * pc + c], expected(m, r, c)) << m << ": " << r << ", " << c;
          }
        }
      }
    }
  }
}

TEST(RowMajorToAmp, RefusesOrdersAndShapesWithoutAKernel) {
  std::vector<std::uint8_t> memory(4096);
  EXPECT_FALSE(run_row_major_to_amp_f16(memory, {2048, 0}, {{AmpOrderKind::Output}, 1, 4, 4, 16, 16}));
  // Both regions fit and the logical lengths stay within the physical ones, so this refusal has to
  // come from the lack of a storage order for 24 columns.
  EXPECT_FALSE(run_row_major_to_amp_f16(memory, {2048, 0}, {{AmpOrderKind::Left}, 1, 4, 4, 20, 24}));
  EXPECT_FALSE(run_row_major_to_amp_f16(memory, {2048, 0}, {{AmpOrderKind::Left}, 1, 5, 4, 16, 16}));
  // The input takes 2 * 2 * 64 * 16 = 4096 bytes and just fits at 0; the output needs as many at
  // 2048, so the fault names the output.
  auto fault = run_row_major_to_amp_f16(memory, {2048, 0},
                                        {{AmpOrderKind::RightBlocked, 64}, 2, 64, 64, 16, 16});
  ASSERT_FALSE(fault.has_value());
  EXPECT_EQ(fault.error(), (KernelFault{KernelFault::OutOfRange{2048, 4096, 4096}}));
  // An empty output succeeds although its physical matrix is huge, because the kernel returns
  // before it builds a table.
  EXPECT_TRUE(run_row_major_to_amp_f16(memory, {0, 0},
                                       {{AmpOrderKind::TransposedRight}, 0, 0, 0x10000, 0, 0x10000}));
}

TEST(AmpOutputToRowMajor, UnpacksFoldedRows) {
  const std::uint32_t rows = 6, columns = 48;
  const auto x = testing::values(rows * columns, 21);
  std::vector<std::uint8_t> memory(4 * x.size());
  encode(memory, 0, {AmpOrderKind::Output}, 2, rows, columns, x);
  ASSERT_TRUE(run_amp_output_to_row_major_f16(memory, {2 * x.size(), 0}, rows, columns));
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_EQ(testing::get(memory, 2 * (x.size() + i), 2), x[i]) << "element " << i;
  }
  // Both 480-byte regions fit, so only the column count, not a multiple of 16, can cause the
  // refusal.
  EXPECT_FALSE(run_amp_output_to_row_major_f16(memory, {0, 0}, rows, 40));
}

}  // namespace
}  // namespace vez_sim
