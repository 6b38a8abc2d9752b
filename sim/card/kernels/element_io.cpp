#include "sim/card/kernels/element_io.hpp"

#include <array>

namespace vez_sim {

namespace {

const std::array<float, 65536>& f16_table() {
  static const std::array<float, 65536> table = [] {
    std::array<float, 65536> t{};
    for (std::uint32_t bits = 0; bits < t.size(); ++bits) {
      t[bits] = vez_base::f32_from_f16_bits(static_cast<std::uint16_t>(bits));
    }
    return t;
  }();
  return table;
}

}  // namespace

float f16_to_f32(std::uint16_t bits) { return f16_table()[bits]; }

}  // namespace vez_sim
