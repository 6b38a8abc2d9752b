// IEEE binary16 conversions, shared by the host references, the card's kernel models and the
// package data paths. Rounding is to nearest, ties to even; every NaN becomes the NaN with
// fraction 1 (0x7C01 or 0xFC01).
#pragma once

#include <cstdint>

namespace vez_base {

std::uint16_t f16_bits_from_f32(float value);
float f32_from_f16_bits(std::uint16_t bits);

// The value a binary16 holds nearest to `value`.
inline float round_to_f16(float value) { return f32_from_f16_bits(f16_bits_from_f32(value)); }

}  // namespace vez_base
