// Where the AMP element orders put element (row, column) of a matrix, and back.
//
// Inside a group of 16 columns the AMP orders permute the columns. Two directions of that
// permutation exist and are easily confused: `amp_column_position` maps a column to the position
// it is stored at, `amp_position_column` maps a stored position back to its column. They are
// inverses of each other, not the same function.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <utility>

#include "vez_codegen/mid/element_order.hpp"
#include "vez_codegen/mid/precision.hpp"
#include "vez_codegen/storage/storage_error.hpp"

namespace vez_codegen::storage {

// Column k of a 16-column group is stored at position P(k): bits (3, 2, 1, 0) of P(k) are bits
// (2, 1, 3, 0) of k. Positions 0..15 hold columns 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15.
constexpr std::uint32_t amp_column_position(std::uint32_t column_in_group) {
  const std::uint32_t k = column_in_group;
  return (k & 1u) | (((k >> 3) & 1u) << 1) | (((k >> 1) & 1u) << 2) | (((k >> 2) & 1u) << 3);
}

// The column stored at position q of a 16-column group: the inverse of `amp_column_position`.
constexpr std::uint32_t amp_position_column(std::uint32_t position) {
  const std::uint32_t q = position;
  return (q & 1u) | (((q >> 2) & 1u) << 1) | (((q >> 3) & 1u) << 2) | (((q >> 1) & 1u) << 3);
}

// Elements of 32 bytes: the row or column group width of the AMP orders.
constexpr std::uint32_t amp_group_width(mid::Precision precision) { return 32 / precision.element_bytes(); }

// One rows × columns matrix in one AMP order, checked once so that many elements can be mapped
// without repeating the checks. Indices are in elements and computed in 64 bits.
class AmpMatrixLayout {
 public:
  // The order's divisibility conditions; a failure names the untransposed order.
  static std::expected<AmpMatrixLayout, StorageError> make(mid::AmpOrder order, mid::Precision precision,
                                                           std::uint32_t rows, std::uint32_t columns);

  // row < rows and column < columns; the result is below rows × columns.
  std::uint64_t index(std::uint32_t row, std::uint32_t column) const {
    return transposed_ ? plain_index(column, row) : plain_index(row, column);
  }

  // Any index whose matrix is not empty; indices past the matrix continue the pattern.
  std::pair<std::uint64_t, std::uint64_t> coordinates(std::uint64_t index) const {
    auto [r, c] = plain_coordinates(index);
    return transposed_ ? std::pair{c, r} : std::pair{r, c};
  }

  // The order's atom: every aligned run of `length` elements along the rows (`along_rows`, a run
  // down one column) or along the columns (across one row) fills the `length` indices from its
  // first element's index rounded down to a multiple of `length`, in some order.
  struct Atom {
    bool along_rows = false;
    std::uint32_t length = 1;
  };
  Atom atom() const {
    const bool down = shape_ == Shape::Right || shape_ == Shape::RightBlocked;
    return Atom{down != transposed_, shape_ == Shape::Output ? 16u : group_};
  }

  // Rows of the untransposed matrix that the order lays out (columns of a transposed order's).
  std::uint32_t laid_out_rows() const { return rows_; }

 private:
  enum class Shape : std::uint8_t { Left, Right, RightBlocked, Output };

  std::uint64_t plain_index(std::uint64_t r, std::uint64_t c) const;
  std::pair<std::uint64_t, std::uint64_t> plain_coordinates(std::uint64_t i) const;

  Shape shape_ = Shape::Left;
  bool transposed_ = false;
  std::uint32_t rows_ = 0;     // of the untransposed matrix
  std::uint32_t columns_ = 0;  // of the untransposed matrix
  std::uint32_t group_ = 16;   // G
  std::uint32_t block_ = 0;    // b of the blocked orders
};

// The storage index of element (row, column); `InvalidView` outside the matrix, `Overflow` past 32 bits.
std::expected<std::uint32_t, StorageError> amp_matrix_index(mid::AmpOrder order, mid::Precision precision,
                                                            std::uint32_t rows, std::uint32_t columns,
                                                            std::uint32_t row, std::uint32_t column);

// The (row, column) of the element at `index`, the inverse of `amp_matrix_index`. The index is
// not checked against rows × columns; a matrix without elements has no coordinates (`InvalidView`).
std::expected<std::pair<std::uint32_t, std::uint32_t>, StorageError> amp_matrix_coordinates(
    mid::AmpOrder order, mid::Precision precision, std::uint32_t rows, std::uint32_t columns, std::uint32_t index);

}  // namespace vez_codegen::storage
