/*
 * Applies the tanh form of GeLU to F16 elements held in tile memory. Both kernels validate the
 * count and the two regions through one helper before anything is written, then load, transform
 * and store as F16. One keeps element order; the other also permutes each group of 16 from Output
 * to Left column order.
 */
#include "sim/card/kernels/gelu.hpp"

#include <array>
#include <cmath>

#include "sim/card/kernels/amp_order.hpp"
#include "sim/card/kernels/element_io.hpp"
#include "vez_base/format.hpp"

namespace vez_sim {

namespace {

// Returns the pair as output first, input second, the order in which callers unpack it. A count of
// 0 passes the divisor test and asks for empty regions.
std::expected<std::pair<std::span<std::uint8_t>, std::span<std::uint8_t>>, KernelFault> regions(
    std::span<std::uint8_t> memory, const GeluOperands& at, std::uint32_t element_count,
    std::uint32_t divisor, std::string_view kernel) {
  if (element_count % divisor != 0) {
    return std::unexpected(unsupported_shape(
        kernel, vez_base::format("{} elements, not a multiple of {}", element_count, divisor)));
  }
  const std::uint64_t bytes = byte_count({2, element_count});
  auto input = memory_region(memory, at.input, bytes);
  if (!input) return std::unexpected(input.error());
  auto output = memory_region(memory, at.output, bytes);
  if (!output) return std::unexpected(output.error());
  return std::pair{*output, *input};
}

}  // namespace

// The grouping of the products fixes where f32 rounding happens; regrouping could change the last
// bits, and the tests compare results exactly after rounding to F16.
float gelu_tanh(float x) {
  const float cube = (x * x) * x;
  const float inner = cube * 0.044715f + x;
  return (std::tanh(inner * 0.7978846f) + 1.0f) * (x * 0.5f);
}

std::expected<void, KernelFault> run_gelu_exact_f16(std::span<std::uint8_t> memory,
                                                    const GeluOperands& at,
                                                    std::uint32_t element_count) {
  auto spans = regions(memory, at, element_count, 2, "corvane_gelu_exact_f16");
  if (!spans) return std::unexpected(spans.error());
  auto [output, input] = *spans;
  for (std::size_t i = 0; i < element_count; ++i) {
    store_f16(output.data() + 2 * i, gelu_tanh(load_f16(input.data() + 2 * i)));
  }
  return {};
}

std::expected<void, KernelFault> run_gelu_output_to_left_f16(std::span<std::uint8_t> memory,
                                                             const GeluOperands& at,
                                                             std::uint32_t element_count) {
  auto spans = regions(memory, at, element_count, 16, "corvane_gelu_output_to_left_f16");
  if (!spans) return std::unexpected(spans.error());
  auto [output, input] = *spans;
  for (std::size_t group = 0; group < element_count / 16; ++group) {
    const std::uint8_t* from = input.data() + 32 * group;
    // The whole group is computed before any of it is stored, so input and output may share an
    // offset; storing directly would overwrite columns still to be read.
    std::array<float, 16> y;
    for (std::uint32_t column = 0; column < 16; ++column) {
      y[column] = gelu_tanh(load_f16(from + 2 * amp_column_position(column)));
    }
    std::uint8_t* to = output.data() + 32 * group;
    for (std::uint32_t column = 0; column < 16; ++column) store_f16(to + 2 * column, y[column]);
  }
  return {};
}

}  // namespace vez_sim
