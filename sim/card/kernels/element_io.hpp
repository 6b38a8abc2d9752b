// Little-endian element access on raw tile bytes, a span at a time.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "vez_base/f16.hpp"

namespace vez_sim {

static_assert(std::endian::native == std::endian::little, "tile memory is little-endian");

// Every binary16 value widened exactly, so that decoding a panel is a table lookup per element.
extern const std::array<float, 65536> f16_widened;
inline float f16_to_f32(std::uint16_t bits) { return f16_widened[bits]; }

inline std::uint16_t load_u16(const std::uint8_t* at) {
  std::uint16_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
inline void store_u16(std::uint8_t* at, std::uint16_t v) { std::memcpy(at, &v, sizeof v); }
inline float load_f32(const std::uint8_t* at) {
  float v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
inline void store_f32(std::uint8_t* at, float v) { std::memcpy(at, &v, sizeof v); }

inline float load_f16(const std::uint8_t* at) { return f16_to_f32(load_u16(at)); }
inline void store_f16(std::uint8_t* at, float v) { store_u16(at, vez_base::f16_bits_from_f32(v)); }

}  // namespace vez_sim

namespace vez_sim {

// Dense row-major floats from an AMP-ordered matrix: storage element i lands at dense[order[i]].
inline void gather_dense(std::span<const std::uint8_t> bytes, unsigned element_bytes,
                         std::span<const std::uint32_t> order, std::span<float> dense) {
  const std::uint8_t* at = bytes.data();
  if (element_bytes == 2) {
    for (std::size_t i = 0; i < order.size(); ++i) dense[order[i]] = load_f16(at + 2 * i);
  } else {
    for (std::size_t i = 0; i < order.size(); ++i) dense[order[i]] = load_f32(at + 4 * i);
  }
}

// The inverse of gather_dense; F16 elements are rounded to nearest, ties to even.
inline void scatter_dense(std::span<const float> dense, std::span<const std::uint32_t> order,
                          unsigned element_bytes, std::span<std::uint8_t> bytes) {
  std::uint8_t* at = bytes.data();
  if (element_bytes == 2) {
    for (std::size_t i = 0; i < order.size(); ++i) store_f16(at + 2 * i, dense[order[i]]);
  } else {
    for (std::size_t i = 0; i < order.size(); ++i) store_f32(at + 4 * i, dense[order[i]]);
  }
}

}  // namespace vez_sim
