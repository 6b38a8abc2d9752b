#include "sim/card/kernels/element_io.hpp"

namespace vez_sim {

namespace {

std::array<float, 65536> widened_table() {
  std::array<float, 65536> table{};
  for (std::uint32_t bits = 0; bits < table.size(); ++bits) {
    table[bits] = vez_base::f32_from_f16_bits(static_cast<std::uint16_t>(bits));
  }
  return table;
}

}  // namespace

// Built during static initialisation; no kernel runs before main.
const std::array<float, 65536> f16_widened = widened_table();

}  // namespace vez_sim
