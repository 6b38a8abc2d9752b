// Test fixtures for the kernel models: matrices laid out by the coordinate formulas (storage
// index to row and column), the other direction from the one the models use, so that a wrong
// order on either side shows up as a mismatch.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "sim/card/kernels/amp_order.hpp"
#include "vez_base/f16.hpp"

namespace vez_sim::testing {

// Column held at position k of a group of 16.
inline std::uint32_t column_of_position(std::uint32_t k) {
  // Bits 0, 2, 3 and 1 of k become bits 0, 1, 2 and 3 of the column, so positions 0 to 7 hold
  // columns 0, 1, 8, 9, 2, 3, 10, 11.
  return (k & 1u) + 2 * ((k >> 2) & 1u) + 4 * ((k >> 3) & 1u) + 8 * ((k >> 1) & 1u);
}

// Takes storage index i to {row, column} for the untransposed orders. The divisions are exact only
// for whole groups: Right needs rows, and RightBlocked needs block, to be a multiple of g, and a
// smaller value would divide by zero.
inline std::pair<std::uint32_t, std::uint32_t> plain_coordinates(AmpOrderKind kind,
                                                                 std::uint32_t block,
                                                                 std::uint32_t g,
                                                                 std::uint32_t rows,
                                                                 std::uint32_t columns,
                                                                 std::uint32_t i) {
  switch (kind) {
    case AmpOrderKind::Left: {
      // Bands of g columns follow one another, each row-major over all rows. With g 16 and 12
      // rows, i 210 gives q 18, so row 1, column 2 + 16 = 18.
      const std::uint32_t q = i % (rows * g);
      return {q / g, q % g + g * (i / (rows * g))};
    }
    case AmpOrderKind::Right: {
      // A group covers g rows by 16 columns, and groups run down the rows first. With g 16 and 32
      // rows, i 300 is group 1, k 2, so row 16 + 12 = 28, column 8.
      const std::uint32_t group = i / (16 * g), k = (i % (16 * g)) / g;
      return {g * (group % (rows / g)) + i % g, 16 * (group / (rows / g)) + column_of_position(k)};
    }
    case AmpOrderKind::RightBlocked: {
      const std::uint32_t group = i / (16 * g), k = (i % (16 * g)) / g;
      // Rows are cut into bands of block rows, each laid out like Right. With block 32, g 16 and
      // 32 columns a band has 4 groups; i 1300 is group 5, in_band 1, k 1, so row 16 + 4 + 32 =
      // 52, column 1.
      const std::uint32_t per_band = (block / g) * (columns / 16);
      const std::uint32_t in_band = group % per_band;
      return {g * (in_band % (block / g)) + i % g + block * (group / per_band),
              16 * (in_band / (block / g)) + column_of_position(k)};
    }
    default: {  // Output
      // Bands of 16 columns, independent of g. With 6 rows, i 100 gives q 4 in the second band, so
      // row 0, column 16 + 2 = 18.
      const std::uint32_t q = i % (16 * rows);
      return {q / 16, 16 * (i / (16 * rows)) + column_of_position(q % 16)};
    }
  }
}

inline std::pair<std::uint32_t, std::uint32_t> coordinates(AmpOrder order, unsigned element_bytes,
                                                           std::uint32_t rows,
                                                           std::uint32_t columns,
                                                           std::uint32_t i) {
  // Elements per 32 bytes: 16 for F16, 8 for f32.
  const std::uint32_t g = 32 / element_bytes;
  switch (order.kind) {
    case AmpOrderKind::TransposedLeft:
    case AmpOrderKind::TransposedRight:
    case AmpOrderKind::TransposedRightBlocked:
    case AmpOrderKind::TransposedOutput: {
      const AmpOrderKind plain =
          order.kind == AmpOrderKind::TransposedLeft    ? AmpOrderKind::Left
          : order.kind == AmpOrderKind::TransposedRight ? AmpOrderKind::Right
          : order.kind == AmpOrderKind::TransposedOutput ? AmpOrderKind::Output
                                                         : AmpOrderKind::RightBlocked;
      // A transposed order is the plain order of the transposed matrix, so rows and columns are
      // swapped going in and the result is swapped back.
      auto [r, c] = plain_coordinates(plain, order.block, g, columns, rows, i);
      return {c, r};
    }
    default: return plain_coordinates(order.kind, order.block, g, rows, columns, i);
  }
}

// An element size other than 2 is written as a 4-byte f32. Nothing checks the bounds, so the
// caller must size the buffer.
inline void put(std::vector<std::uint8_t>& bytes, std::size_t at, unsigned e, float v) {
  if (e == 2) {
    const std::uint16_t h = vez_base::f16_bits_from_f32(v);
    std::memcpy(bytes.data() + at, &h, 2);
  } else {
    std::memcpy(bytes.data() + at, &v, 4);
  }
}

inline float get(std::span<const std::uint8_t> bytes, std::size_t at, unsigned e) {
  if (e == 2) {
    std::uint16_t h;
    std::memcpy(&h, bytes.data() + at, 2);
    return vez_base::f32_from_f16_bits(h);
  }
  float v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// `dense` (row-major rows x columns) written in `order` at byte `at` of `memory`.
inline void encode(std::vector<std::uint8_t>& memory, std::size_t at, AmpOrder order, unsigned e,
                   std::uint32_t rows, std::uint32_t columns, const std::vector<float>& dense) {
  // The product is taken in 32 bits, so rows * columns must stay below 2^32.
  for (std::uint32_t i = 0; i < rows * columns; ++i) {
    auto [r, c] = coordinates(order, e, rows, columns, i);
    put(memory, at + std::size_t{e} * i, e, dense[std::size_t{r} * columns + c]);
  }
}

inline std::vector<float> decode(std::span<const std::uint8_t> memory, std::size_t at,
                                 AmpOrder order, unsigned e, std::uint32_t rows,
                                 std::uint32_t columns) {
  std::vector<float> dense(std::size_t{rows} * columns);
  for (std::uint32_t i = 0; i < rows * columns; ++i) {
    auto [r, c] = coordinates(order, e, rows, columns, i);
    dense[std::size_t{r} * columns + c] = get(memory, at + std::size_t{e} * i, e);
  }
  return dense;
}

// Deterministic values in [-1, 1) that F16 holds exactly enough for sums to stay comparable.
inline std::vector<float> values(std::size_t count, std::uint32_t seed) {
  std::vector<float> out(count);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : out) {
    x = x * 1664525u + 1013904223u;
    // The top 12 bits give 0 to 4095, so values are multiples of 1/2048; 3072 becomes 0.5.
    v = vez_base::round_to_f16(static_cast<float>(static_cast<std::int32_t>(x >> 20) - 2048) / 2048.0f);
  }
  return out;
}

}  // namespace vez_sim::testing
