/*
 * Compares run_gemm with a plain triple-loop product on generated matrices. Inputs are encoded
 * into their AMP orders, the kernel runs on one byte array, and the decoded output must equal the
 * expected values exactly, which works because both sides sum in the same k order and round at the
 * same points. Other tests swap the operands to get a transposed product and check the faults for
 * bad regions and shapes.
 */
#include "sim/card/kernels/gemm.hpp"

#include <gtest/gtest.h>

#include "sim/card/kernels/test_fixture.hpp"
#include "vez_base/format.hpp"

namespace vez_sim {
namespace {

using testing::decode;
using testing::encode;
using testing::values;

// Naive product of row-major a (m x k) and b (k x n), k ascending in f32.
std::vector<float> product(const std::vector<float>& a, const std::vector<float>& b,
                           std::uint32_t m, std::uint32_t k, std::uint32_t n) {
  std::vector<float> c(std::size_t{m} * n);
  for (std::uint32_t r = 0; r < m; ++r) {
    for (std::uint32_t j = 0; j < n; ++j) {
      float acc = 0.0f;
      for (std::uint32_t t = 0; t < k; ++t) acc = acc + a[r * k + t] * b[t * n + j];
      c[r * n + j] = acc;
    }
  }
  return c;
}

// Applies the rounding an expected value undergoes when written as an F16 element; 4-byte elements
// keep the float as is.
float stored(float v, unsigned e) { return e == 2 ? vez_base::round_to_f16(v) : v; }

struct GemmCase {
  GemmElement element;
  GemmMode mode;
  std::uint32_t rows, inner, columns;
};

TEST(Gemm, MatchesNaiveProductInEveryMode) {
  // Row counts of 20 and 8 divide by four, while 3 and 17 also reach the kernel's loop for
  // leftover rows.
  const GemmCase cases[] = {
      {GemmElement::F16, GemmMode::Initialize, 20, 64, 32},
      {GemmElement::F16, GemmMode::Accumulate, 3, 32, 48},
      {GemmElement::F32, GemmMode::Initialize, 17, 64, 16},
      {GemmElement::F32, GemmMode::Accumulate, 8, 24, 32},
  };
  for (const auto& c : cases) {
    const unsigned e = c.element == GemmElement::F16 ? 2 : 4;
    SCOPED_TRACE(vez_base::format("bytes {} accumulate {} rows {} inner {} columns {}", e,
                                  c.mode == GemmMode::Accumulate, c.rows, c.inner, c.columns));
    const auto a = values(std::size_t{c.rows} * c.inner, 1);
    const auto b = values(std::size_t{c.inner} * c.columns, 2);
    const auto previous = values(std::size_t{c.rows} * c.columns, 3);
    const std::size_t left = 64, right = left + e * a.size(), output = right + e * b.size();
    // 64 spare bytes on either side of the operands hold 0xEE; the first one after the output is
    // checked at the end.
    std::vector<std::uint8_t> memory(output + e * previous.size() + 64, 0xEE);
    encode(memory, left, {AmpOrderKind::Left}, e, c.rows, c.inner, a);
    encode(memory, right, {AmpOrderKind::Right}, e, c.inner, c.columns, b);
    // Old output is present in Initialize mode too, so a kernel that added it there would fail the
    // comparison.
    encode(memory, output, {AmpOrderKind::Output}, e, c.rows, c.columns, previous);

    auto run = run_gemm(memory, {c.element, c.mode, c.rows, c.inner, c.columns},
                        {output, left, right});
    ASSERT_TRUE(run.has_value()) << vez_base::to_display(run.error());

    const auto sum = product(a, b, c.rows, c.inner, c.columns);
    const auto got = decode(memory, output, {AmpOrderKind::Output}, e, c.rows, c.columns);
    for (std::size_t i = 0; i < sum.size(); ++i) {
      const float want = c.mode == GemmMode::Accumulate ? previous[i] + sum[i] : sum[i];
      ASSERT_EQ(got[i], stored(want, e)) << "element " << i;
    }
    EXPECT_EQ(memory[output + e * previous.size()], 0xEE) << "wrote past the output";
  }
}

TEST(Gemm, SwappedOperandsComputeTheTransposedProduct) {
  // C (m x n) = X (m x k) W (k x n) with X in TransposedRightBlocked(k), W in TransposedLeft
  // and C in TransposedOutput: the kernel's left is W, its rows are C's columns.
  const std::uint32_t m = 32, k = 64, n = 5;
  const auto x = values(m * k, 4), w = values(k * n, 5);
  const std::size_t left = 0, right = 2 * w.size(), output = right + 2 * x.size();
  std::vector<std::uint8_t> memory(output + 2 * m * n);
  encode(memory, left, {AmpOrderKind::TransposedLeft}, 2, k, n, w);
  encode(memory, right, {AmpOrderKind::TransposedRightBlocked, 64}, 2, m, k, x);

  // Rows and columns trade places: the kernel sees 5 rows, inner block 64 and 32 columns, since C
  // transposed is W transposed times X transposed.
  ASSERT_TRUE(run_gemm(memory, {GemmElement::F16, GemmMode::Initialize, n, k, m},
                       {output, left, right}));

  const auto want = product(x, w, m, k, n);
  const auto got = decode(memory, output, {AmpOrderKind::TransposedOutput}, 2, m, n);
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], stored(want[i], 2));
}

TEST(Gemm, FaultsInsteadOfTouchingMemoryItWasNotGiven) {
  std::vector<std::uint8_t> memory(3 * 2 * 64 * 64);
  const GemmShape shape{GemmElement::F16, GemmMode::Initialize, 64, 64, 64};
  // Memory holds exactly three operands of 8192 bytes. Output at 16386 leaves 8190 bytes, two
  // short of what it needs.
  auto past_end = run_gemm(memory, shape, {2 * 8192 + 2, 0, 8192});
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(past_end.error(), (KernelFault{KernelFault::OutOfRange{16386, 8192, 24576}}));
  EXPECT_EQ(vez_base::to_display(past_end.error()),
            "kernel access of 8192 bytes at offset 0x4002 lies outside 24576 bytes of tile memory");
  EXPECT_EQ(vez_base::to_debug(past_end.error()),
            "OutOfRange { offset: 16386, bytes: 8192, memory_size: 24576 }");

  // Adding 8192 to this offset would wrap round to 8191 and seem to fit, so the bounds check must
  // not rely on that sum.
  auto wrapped = run_gemm(memory, shape, {0, 0, ~std::uint64_t{0}});
  ASSERT_FALSE(wrapped.has_value());

  // The operands fit in memory here, so the fault comes from the storage order lookup.
  auto odd = run_gemm(memory, {GemmElement::F16, GemmMode::Initialize, 4, 64, 20}, {0, 0, 0});
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(vez_base::to_display(odd.error()),
            "kernel corvane_gemm_f16 cannot run this shape: 4 rows, inner block 64, 20 output columns");
}

}  // namespace
}  // namespace vez_sim
