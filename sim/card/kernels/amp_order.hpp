// The AMP element orders as the card's kernels read and write them, derived here on their own so
// that a layout fault in the compiler cannot be mirrored by the card and still pass.
//
// A matrix of R rows and C columns is stored in one of eight orders. With G = 32 / element bytes:
//   Left              bands of G columns, each band row by row, G elements a row;
//   Right             blocks of G rows x 16 columns, by column group then row group; inside a
//                     block each column's G rows are contiguous, the 16 columns in the order P;
//   RightBlocked(b)   bands of b rows stored one after another, each band laid out as Right;
//   Output            bands of 16 columns, each band row by row, the 16 columns in the order P;
//   Transposed*       the plain order applied to the transposed matrix.
// P puts column k (0..15) of a group at the position whose bits are (k2 k1 k3 k0).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vez_sim {

enum class AmpOrderKind : std::uint8_t {
  Left,
  TransposedLeft,
  Right,
  TransposedRight,
  TransposedRightBlocked,
  RightBlocked,
  Output,
  TransposedOutput,
};

struct AmpOrder {
  AmpOrderKind kind = AmpOrderKind::Left;
  std::uint16_t block = 0;  // only for the two blocked orders

  friend bool operator==(const AmpOrder&, const AmpOrder&) = default;
};

void debug_fmt(std::string& out, const AmpOrder& order);

// Position of column k inside its group of 16.
constexpr std::uint32_t amp_column_position(std::uint32_t k) {
  return (k & 1u) | (((k >> 3) & 1u) << 1) | (((k >> 1) & 1u) << 2) | (((k >> 2) & 1u) << 3);
}

// For every storage index of a rows x columns matrix in `order`, the row-major index
// (row x columns + column) of the element stored there. Nothing when the dimensions do not fit
// the order's blocks or the element count does not fit 32 bits.
std::optional<std::vector<std::uint32_t>> amp_storage_order(AmpOrder order, unsigned element_bytes,
                                                            std::uint32_t rows,
                                                            std::uint32_t columns);

// The same table, kept per thread for the shapes seen last: kernels run the same few shapes on
// every tile. Empty when the dimensions do not fit.
std::shared_ptr<const std::vector<std::uint32_t>> shared_amp_storage_order(
    AmpOrder order, unsigned element_bytes, std::uint32_t rows, std::uint32_t columns);

}  // namespace vez_sim
