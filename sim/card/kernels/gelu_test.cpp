/*
 * Checks both GeLU kernels against a separately written scalar formula, with expected values
 * rounded to F16 and compared for exact equality. Inputs are encoded into tile memory, the kernel
 * runs, and the output is read back, through the matching AMP order where the layout changes. The
 * last test covers refused counts and regions.
 */
#include "sim/card/kernels/gelu.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "sim/card/kernels/test_fixture.hpp"
#include "vez_base/format.hpp"

namespace vez_sim {
namespace {

using testing::decode;
using testing::encode;

float naive_gelu(float x) {
  const float a = (x * x) * x;
  const float b = a * 0.044715f + x;
  const float t = tanhf(b * 0.7978846f);
  return (t + 1.0f) * (x * 0.5f);
}

TEST(Gelu, ExactFollowsTheHostFormulaElementByElement) {
  std::vector<float> x = testing::values(62, 7);
  // Covers both zeros, tails where tanh saturates and the largest finite F16 magnitude, 65504.
  // These 8 values plus 62 make 70, an even count as the kernel requires.
  for (float v : {0.0f, -0.0f, 3.5f, -3.5f, 11.0f, -11.0f, 65504.0f, -65504.0f}) x.push_back(v);
  std::vector<std::uint8_t> memory(4 * x.size());
  for (std::size_t i = 0; i < x.size(); ++i) testing::put(memory, 2 * i, 2, x[i]);
  ASSERT_TRUE(run_gelu_exact_f16(memory, {2 * x.size(), 0}, static_cast<std::uint32_t>(x.size())));
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(testing::get(memory, 2 * (x.size() + i), 2), vez_base::round_to_f16(naive_gelu(x[i])))
        << "x = " << x[i];
  }
}

TEST(Gelu, OutputToLeftReordersEveryGroup) {
  const std::uint32_t rows = 3, columns = 32, count = rows * columns;
  const auto x = testing::values(count, 8);
  // In place, the kernel must finish reading a group of 16 before writing it; 96 elements give six
  // such groups.
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "separate output");
    std::vector<std::uint8_t> memory(4 * count);
    encode(memory, 0, {AmpOrderKind::Output}, 2, rows, columns, x);
    const std::size_t output = in_place ? 0 : 2 * count;
    ASSERT_TRUE(run_gelu_output_to_left_f16(memory, {output, 0}, count));
    const auto y = decode(memory, output, {AmpOrderKind::Left}, 2, rows, columns);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(y[i], vez_base::round_to_f16(naive_gelu(x[i]))) << "element " << i;
    }
  }
}

TEST(Gelu, RefusesCountsItsCompiledFormCannotTake) {
  std::vector<std::uint8_t> memory(256);
  auto odd = run_gelu_output_to_left_f16(memory, {64, 0}, 24);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(vez_base::to_display(odd.error()),
            "kernel corvane_gelu_output_to_left_f16 cannot run this shape: 24 elements, not a "
            "multiple of 16");
  EXPECT_FALSE(run_gelu_exact_f16(memory, {0, 0}, 3));
  // The count is valid, but 32 elements need 64 bytes and only 56 remain after offset 200.
  EXPECT_FALSE(run_gelu_exact_f16(memory, {200, 0}, 32));
}

}  // namespace
}  // namespace vez_sim
