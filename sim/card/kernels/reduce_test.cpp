#include "sim/card/kernels/reduce.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "sim/card/kernels/test_fixture.hpp"

namespace vez_sim {
namespace {

TEST(ReduceSum, AddsOperandsInOrderAndRoundsOnce) {
  constexpr std::uint32_t count = 40;
  for (std::size_t inputs = 2; inputs <= 4; ++inputs) {
    SCOPED_TRACE(inputs);
    std::vector<std::uint8_t> memory(2 * count * inputs);
    std::vector<std::vector<float>> x;
    std::vector<std::uint64_t> offsets;
    for (std::size_t k = 0; k < inputs; ++k) {
      x.push_back(testing::values(count, static_cast<std::uint32_t>(10 + k)));
      offsets.push_back(2 * count * k);
      for (std::uint32_t i = 0; i < count; ++i) testing::put(memory, offsets[k] + 2 * i, 2, x[k][i]);
    }
    // The tree writes each sum over its head: the output is operand 0.
    ASSERT_TRUE(run_reduce_sum_f16(memory, offsets[0], offsets, count));
    for (std::uint32_t i = 0; i < count; ++i) {
      float sum = x[0][i];
      for (std::size_t k = 1; k < inputs; ++k) sum = sum + x[k][i];
      ASSERT_EQ(testing::get(memory, 2 * i, 2), vez_base::round_to_f16(sum)) << "element " << i;
    }
  }
}

// Operands whose f32 sum depends on the order: 4096 + 3 · 2^-12 rounds to 4096 + 2^-10 (1.5 f32
// steps, a tie to even) before -4096 cancels it, while any other order, a pairwise tree, a wider
// accumulator or F16 rounding after each addition gives another result.
TEST(ReduceSum, SumsInOperandOrderWhereTheOrderMatters) {
  const float a = 3.0f * std::ldexp(1.0f, -12), b = std::ldexp(1.0f, -12);
  const struct {
    std::vector<float> operands;
    float sum;
  } rows[] = {
      {{4096.0f, a, -4096.0f}, std::ldexp(1.0f, -10)},
      {{a, 4096.0f, -b, -4096.0f}, std::ldexp(1.0f, -10)},
      {{-b, -4096.0f, a, 4096.0f}, a},
  };
  for (const auto& row : rows) {
    const std::size_t inputs = row.operands.size();
    SCOPED_TRACE(inputs);
    constexpr std::uint32_t count = 8;
    std::vector<std::uint8_t> memory(2 * count * inputs);
    std::vector<std::uint64_t> offsets;
    for (std::size_t k = 0; k < inputs; ++k) {
      offsets.push_back(2 * count * k);
      for (std::uint32_t i = 0; i < count; ++i) testing::put(memory, offsets[k] + 2 * i, 2, row.operands[k]);
    }
    ASSERT_TRUE(run_reduce_sum_f16(memory, offsets[0], offsets, count));
    for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(testing::get(memory, 2 * i, 2), row.sum) << "element " << i;
  }
}

TEST(ReduceSum, RefusesWhatNoCompiledFormTakes) {
  std::vector<std::uint8_t> memory(512);
  const std::uint64_t five[] = {0, 16, 32, 48, 64};
  EXPECT_FALSE(run_reduce_sum_f16(memory, 0, five, 8));
  EXPECT_FALSE(run_reduce_sum_f16(memory, 0, std::span(five, 2), 12));
  auto outside = run_reduce_sum_f16(memory, 500, std::span(five, 2), 8);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), (KernelFault{KernelFault::OutOfRange{500, 16, 512}}));
}

}  // namespace
}  // namespace vez_sim
