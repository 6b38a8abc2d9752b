#include "sim/card/kernels/reduce.hpp"

#include <gtest/gtest.h>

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
