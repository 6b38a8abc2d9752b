/*
 * Multiplies two AMP-ordered matrices held in tile memory. run_gemm checks the three regions,
 * looks up a storage order for each operand, unpacks the inputs to dense row-major floats, lets
 * multiply_add form the product, and packs the result back in Output order. Arithmetic stays in
 * f32 until that last step, so F16 results are rounded to half precision once, on storing.
 */
#include "sim/card/kernels/gemm.hpp"

#include <vector>

#include "sim/card/kernels/amp_order.hpp"
#include "sim/card/kernels/element_io.hpp"
#include "vez_base/format.hpp"

namespace vez_sim {

namespace {

// Every output element sums its inner block in f32, k ascending from +0, each product and sum
// rounded separately. Columns are the innermost loop so that it vectorises without changing
// that order; four rows share each loaded row of the right operand. Wider vector units, where the
// processor has them, compute the same lanes.
__attribute__((target_clones("avx2", "default")))
void multiply_add(const float* a, const float* b, float* sum, std::uint32_t rows,
                  std::uint32_t inner, std::uint32_t columns) {
  std::uint32_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    // The four sum rows do not overlap, as __restrict promises; that lets the compiler vectorise
    // the column loop without alias checks.
    float* __restrict s0 = sum + std::size_t{r} * columns;
    float* __restrict s1 = s0 + columns;
    float* __restrict s2 = s1 + columns;
    float* __restrict s3 = s2 + columns;
    const float* a0 = a + std::size_t{r} * inner;
    for (std::uint32_t k = 0; k < inner; ++k) {
      const float x0 = a0[k], x1 = a0[inner + k], x2 = a0[2 * inner + k], x3 = a0[3 * inner + k];
      const float* __restrict b_row = b + std::size_t{k} * columns;
      for (std::uint32_t c = 0; c < columns; ++c) {
        s0[c] += x0 * b_row[c];
        s1[c] += x1 * b_row[c];
        s2[c] += x2 * b_row[c];
        s3[c] += x3 * b_row[c];
      }
    }
  }
  // Handles the up to three rows left over: 17 rows make four passes of four above and one here.
  // The k order is the same, so a row's result does not depend on which loop took it.
  for (; r < rows; ++r) {
    float* __restrict s0 = sum + std::size_t{r} * columns;
    for (std::uint32_t k = 0; k < inner; ++k) {
      const float x = a[std::size_t{r} * inner + k];
      const float* __restrict b_row = b + std::size_t{k} * columns;
      for (std::uint32_t c = 0; c < columns; ++c) s0[c] += x * b_row[c];
    }
  }
}

}  // namespace

std::expected<void, KernelFault> run_gemm(std::span<std::uint8_t> memory, const GemmShape& shape,
                                          const GemmOperands& at) {
  const bool half = shape.element == GemmElement::F16;
  const std::string_view kernel = half ? "corvane_gemm_f16" : "corvane_gemm_f32";
  const unsigned e = half ? 2 : 4;
  const std::uint32_t rows = shape.rows;
  const std::uint32_t inner = shape.inner_block;
  const std::uint32_t columns = shape.output_columns;

  // Region checks come before the order lookup, so an operand that does not fit is reported as out
  // of range even when the shape is also unsupported.
  auto left = memory_region(memory, at.left, byte_count({e, rows, inner}));
  if (!left) return std::unexpected(left.error());
  auto right = memory_region(memory, at.right, byte_count({e, inner, columns}));
  if (!right) return std::unexpected(right.error());
  auto output = memory_region(memory, at.output, byte_count({e, rows, columns}));
  if (!output) return std::unexpected(output.error());

  auto left_order = shared_amp_storage_order({AmpOrderKind::Left}, e, rows, inner);
  auto right_order = shared_amp_storage_order({AmpOrderKind::Right}, e, inner, columns);
  auto output_order = shared_amp_storage_order({AmpOrderKind::Output}, e, rows, columns);
  if (!left_order || !right_order || !output_order) {
    return std::unexpected(unsupported_shape(
        kernel, vez_base::format("{} rows, inner block {}, {} output columns", rows, inner,
                                 columns)));
  }
  std::vector<float> a(left_order->size());
  std::vector<float> b(right_order->size());
  gather_dense(*left, e, *left_order, a);
  gather_dense(*right, e, *right_order, b);

  std::vector<float> sum(output_order->size(), 0.0f);
  multiply_add(a.data(), b.data(), sum.data(), rows, inner, columns);

  // The old output is added once to the finished product, not used as the starting value, because
  // the rounding differs. In f32, 16777216 plus a product sum of 1 + 1 gives 16777218, while
  // adding each 1 in turn would stay at 16777216.
  if (shape.mode == GemmMode::Accumulate) {
    std::vector<float> previous(sum.size());
    gather_dense(*output, e, *output_order, previous);
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = previous[i] + sum[i];
  }
  scatter_dense(sum, *output_order, e, *output);
  return {};
}

}  // namespace vez_sim
