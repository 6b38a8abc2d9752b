#include "sim/card/kernels/gemm.hpp"

#include <vector>

#include "sim/card/kernels/amp_order.hpp"
#include "sim/card/kernels/element_io.hpp"
#include "vez_base/format.hpp"

namespace vez_sim {

std::expected<void, KernelFault> run_gemm(std::span<std::uint8_t> memory, const GemmShape& shape,
                                          const GemmOperands& at) {
  const bool half = shape.element == GemmElement::F16;
  const std::string_view kernel = half ? "gemm_f16" : "gemm_f32";
  const unsigned e = half ? 2 : 4;
  const std::uint32_t rows = shape.rows;
  const std::uint32_t inner = shape.inner_block;
  const std::uint32_t columns = shape.output_columns;

  auto left = memory_region(memory, at.left, byte_count({e, rows, inner}));
  if (!left) return std::unexpected(left.error());
  auto right = memory_region(memory, at.right, byte_count({e, inner, columns}));
  if (!right) return std::unexpected(right.error());
  auto output = memory_region(memory, at.output, byte_count({e, rows, columns}));
  if (!output) return std::unexpected(output.error());

  auto left_order = amp_storage_order({AmpOrderKind::Left}, e, rows, inner);
  auto right_order = amp_storage_order({AmpOrderKind::Right}, e, inner, columns);
  auto output_order = amp_storage_order({AmpOrderKind::Output}, e, rows, columns);
  if (!left_order || !right_order || !output_order) {
    return std::unexpected(unsupported_shape(
        kernel, vez_base::format("{} rows, inner block {}, {} output columns", rows, inner,
                                 columns)));
  }
  std::vector<float> a(left_order->size());
  std::vector<float> b(right_order->size());
  gather_dense(*left, e, *left_order, a);
  gather_dense(*right, e, *right_order, b);

  // Every output element sums its inner block in f32, k ascending from +0, each product and sum
  // rounded separately; the loop over columns is innermost so that it vectorises without
  // changing that order.
  std::vector<float> sum(output_order->size(), 0.0f);
  for (std::uint32_t r = 0; r < rows; ++r) {
    float* sum_row = sum.data() + std::size_t{r} * columns;
    for (std::uint32_t k = 0; k < inner; ++k) {
      const float x = a[std::size_t{r} * inner + k];
      const float* b_row = b.data() + std::size_t{k} * columns;
      for (std::uint32_t c = 0; c < columns; ++c) sum_row[c] += x * b_row[c];
    }
  }

  if (shape.mode == GemmMode::Accumulate) {
    std::vector<float> previous(sum.size());
    gather_dense(*output, e, *output_order, previous);
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = previous[i] + sum[i];
  }
  scatter_dense(sum, *output_order, e, *output);
  return {};
}

}  // namespace vez_sim
