/*
 * Sums the operands in f32, strictly in the order given, and converts to F16 only when storing.
 * Every shape and range check comes before the first store, so a fault leaves memory unchanged.
 */
#include "sim/card/kernels/reduce.hpp"

#include <vector>

#include "sim/card/kernels/element_io.hpp"
#include "vez_base/format.hpp"

namespace vez_sim {

std::expected<void, KernelFault> run_reduce_sum_f16(std::span<std::uint8_t> memory,
                                                    std::uint64_t output,
                                                    std::span<const std::uint64_t> inputs,
                                                    std::uint32_t element_count) {
  constexpr std::string_view kernel = "corvane_reduce_sum_f16";
  if (inputs.size() < 2 || inputs.size() > 4) {
    return std::unexpected(
        unsupported_shape(kernel, vez_base::format("{} inputs", inputs.size())));
  }
  if (element_count % 8 != 0) {
    return std::unexpected(unsupported_shape(
        kernel, vez_base::format("{} elements, not a multiple of 8", element_count)));
  }
  const std::uint64_t bytes = byte_count({2, element_count});
  std::vector<std::span<std::uint8_t>> operands;
  for (std::uint64_t offset : inputs) {
    auto input = memory_region(memory, offset, bytes);
    if (!input) return std::unexpected(input.error());
    operands.push_back(*input);
  }
  auto out = memory_region(memory, output, bytes);
  if (!out) return std::unexpected(out.error());
  std::vector<float> sum(element_count);
  for (std::size_t k = 0; k < operands.size(); ++k) {
    const std::uint8_t* at = operands[k].data();
    // The first operand is loaded, not added to the zeros in sum, because 0.0f + -0.0f is +0.0f
    // and would lose the sign of a negative zero.
    if (k == 0) {
      for (std::size_t i = 0; i < element_count; ++i) sum[i] = load_f16(at + 2 * i);
    } else {
      for (std::size_t i = 0; i < element_count; ++i) sum[i] = sum[i] + load_f16(at + 2 * i);
    }
  }
  // Storing waits until every operand has been read, since the output may be one of the inputs.
  for (std::size_t i = 0; i < element_count; ++i) store_f16(out->data() + 2 * i, sum[i]);
  return {};
}

}  // namespace vez_sim
