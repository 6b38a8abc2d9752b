/*
 * Runs the copy routines on small byte arrays in which each byte starts out equal to its own
 * index, so a copied byte reveals where it came from. The tests compare memory after a copy with
 * values worked out from offsets and strides, for contiguous, strided, table and overlapping
 * copies. The last test checks that a refused copy leaves memory as it was.
 */
#include "sim/card/kernels/copy.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vez_sim {
namespace {

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

TEST(RuntimeCopy, EachRoutineMovesItsByteCount) {
  struct Case {
    const char* name;
    std::function<std::expected<void, KernelFault>(std::span<std::uint8_t>)> run;
    std::size_t bytes;
  };
  const CopyOperands at{100, 0};
  const Case cases[] = {
      {"u16", [&](auto m) { return run_copy_u16(m, at, 3); }, 6},
      {"u32", [&](auto m) { return run_copy_u32(m, at, 5); }, 20},
      {"u64", [&](auto m) { return run_copy_u64(m, at, 1, 2); }, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = counting(256);
    ASSERT_TRUE(c.run(memory));
    for (std::size_t i = 0; i < 256; ++i) {
      // Destination 100 takes source 0, so byte 105 must read 5. Bytes outside the copied range
      // must keep their index, which catches a copy that runs too long.
      const std::uint8_t want = i >= 100 && i < 100 + c.bytes ? i - 100 : i;
      ASSERT_EQ(memory[i], want) << "byte " << i;
    }
  }
}

TEST(RuntimeCopy, StridedAndTableFormsAndOverlap) {
  auto memory = counting(256);
  ASSERT_TRUE(run_copy_strided_u64(memory, {128, 0}, {1, 3, 16, 40}));
  for (std::size_t r = 0; r < 3; ++r) {
    // Strides count bytes: row 2 is read from 32 and written to 208.
    for (std::size_t b = 0; b < 8; ++b) ASSERT_EQ(memory[128 + 40 * r + b], 16 * r + b);
  }
  EXPECT_EQ(memory[136], 136);  // between the rows

  memory = counting(256);
  const CopyOperands table[] = {{200, 10}, {202, 4}};
  ASSERT_TRUE(run_copy_u16_table(memory, table));
  EXPECT_EQ(memory[200], 10);
  EXPECT_EQ(memory[203], 5);

  memory = counting(256);
  ASSERT_TRUE(run_copy_u32(memory, {4, 0}, 4));  // overlapping: as if through a buffer
  for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ(memory[4 + i], i);
}

TEST(RuntimeCopy, OutOfRangeFaultsBeforeWriting) {
  auto memory = counting(64);
  auto fault = run_copy_u64(memory, {40, 0}, 0, 4);
  ASSERT_FALSE(fault.has_value());
  // 32 bytes from offset 40 would end at 72, past the 64 available.
  EXPECT_EQ(fault.error(), (KernelFault{KernelFault::OutOfRange{40, 32, 64}}));
  EXPECT_EQ(memory, counting(64));
  EXPECT_FALSE(run_copy_strided_u64(memory, {0, 0}, {1, 2, 0xFFFFFFFFu, 8}));
}

}  // namespace
}  // namespace vez_sim
