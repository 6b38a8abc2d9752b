/*
 * Converts between float and 16-bit binary16 patterns with integer arithmetic on the raw bits
 * alone. Both directions split off sign, exponent and fraction, shift the exponent bias between
 * 127 and 15, and treat infinity or NaN, normal and subnormal numbers separately. Narrowing has to
 * round; widening is exact, so any pattern but a NaN survives the trip to float and back.
 */
#include "vez_base/f16.hpp"

#include <bit>

namespace vez_base {

std::uint16_t f16_bits_from_f32(float value) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  std::uint32_t exponent = (bits >> 23) & 0xFFu;
  std::uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent == 0xFF) {
    // Every NaN becomes the one NaN with fraction 1, as the host references expect.
    return static_cast<std::uint16_t>(sign | (mantissa == 0 ? 0x7C00u : 0x7C01u));
  }
  int e = static_cast<int>(exponent) - 127 + 15;
  if (e >= 31) return sign | 0x7C00u;
  if (e <= 0) {
    if (e < -10) return sign;  // below half the smallest subnormal: rounds to zero
    mantissa |= 0x800000u;
    // A normal number drops 13 bits; here e = 0 drops 14 and e = -10 drops 24, with the leading
    // one now written out in the mantissa.
    unsigned shift = static_cast<unsigned>(14 - e);
    std::uint32_t half = mantissa >> shift;
    std::uint32_t rest = mantissa & ((1u << shift) - 1);
    std::uint32_t midpoint = 1u << (shift - 1);
    if (rest > midpoint || (rest == midpoint && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mantissa >> 13);
  std::uint32_t rest = mantissa & 0x1FFFu;
  // 65520 gives 0x7BFF with a tie; the odd pattern rounds up to 0x7C00, infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into infinity
  return static_cast<std::uint16_t>(sign | half);
}

float f32_from_f16_bits(std::uint16_t bits) {
  std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  std::uint32_t exponent = (bits >> 10) & 0x1Fu;
  std::uint32_t mantissa = bits & 0x3FFu;
  std::uint32_t out;
  if (exponent == 0x1F) {
    out = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    out = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    out = sign;
  } else {
    int shift = std::countl_zero(mantissa) - 21;  // bring the leading one to bit 10
    mantissa = (mantissa << shift) & 0x3FFu;
    // Pattern 1 has shift 10, so exponent 103 and fraction 0: 2^-24.
    out = sign | (static_cast<std::uint32_t>(113 - shift) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(out);
}

}  // namespace vez_base
