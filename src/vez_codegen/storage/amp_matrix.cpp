/*
 * Maps matrix elements to their stored index in the AMP orders, and back. AmpMatrixLayout::make
 * validates the dimensions and folds each transposed order into its plain counterpart by swapping
 * rows and columns, so the two formula functions only know four shapes. They mirror each other: a
 * change to one shape's index formula needs the matching change in its coordinate formula. The
 * free functions wrap one layout per call and add the range and 32-bit checks that the formulas
 * leave out.
 */
#include "vez_codegen/storage/amp_matrix.hpp"

#include <limits>

namespace vez_codegen::storage {

namespace {

using mid::AmpOrder;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::expected<AmpMatrixLayout, StorageError> AmpMatrixLayout::make(AmpOrder order, mid::Precision precision,
                                                                   std::uint32_t rows, std::uint32_t columns) {
  AmpMatrixLayout layout;
  layout.group_ = amp_group_width(precision);
  // Read only by the RightBlocked shape.
  layout.block_ = order.block();
  using Kind = AmpOrder::Kind;
  const Kind kind = order.kind();
  layout.transposed_ = kind == Kind::TransposedLeft || kind == Kind::TransposedRight ||
                       kind == Kind::TransposedRightBlocked || kind == Kind::TransposedOutput;
  // A TransposedRight matrix of 32 × 16 is laid out as 16 rows × 32 columns, so the checks below
  // apply to the swapped dimensions.
  layout.rows_ = layout.transposed_ ? columns : rows;
  layout.columns_ = layout.transposed_ ? rows : columns;
  const std::uint32_t g = layout.group_;
  const std::uint32_t r = layout.rows_;
  const std::uint32_t c = layout.columns_;
  // Zero dimensions pass every modulo test here, so an empty matrix still gets a layout; callers
  // must not ask it for coordinates.
  switch (kind) {
    case Kind::Left:
    case Kind::TransposedLeft:
      layout.shape_ = Shape::Left;
      if (c % g != 0) return std::unexpected(StorageError::AmpBlock{AmpOrder::Left});
      break;
    case Kind::Right:
    case Kind::TransposedRight:
      layout.shape_ = Shape::Right;
      if (r % g != 0 || c % 16 != 0) return std::unexpected(StorageError::AmpBlock{AmpOrder::Right});
      break;
    case Kind::RightBlocked:
    case Kind::TransposedRightBlocked: {
      layout.shape_ = Shape::RightBlocked;
      const std::uint32_t b = layout.block_;
      if (r % g != 0 || c % 16 != 0) return std::unexpected(StorageError::AmpBlock{AmpOrder::Right});
      // `b == 0` has to come first, since `r % b` would divide by zero. Failures of the band width
      // name the blocked order, those of the 16-column or group width name Right.
      if (b == 0 || r % b != 0 || b % g != 0) {
        return std::unexpected(StorageError::AmpBlock{AmpOrder::RightBlocked(order.block())});
      }
      break;
    }
    case Kind::Output:
    case Kind::TransposedOutput:
      layout.shape_ = Shape::Output;
      if (c % 16 != 0) return std::unexpected(StorageError::AmpBlock{AmpOrder::Output});
      break;
  }
  return layout;
}

std::uint64_t AmpMatrixLayout::plain_index(std::uint64_t r, std::uint64_t c) const {
  const std::uint64_t g = group_;
  const std::uint64_t rows = rows_;
  switch (shape_) {
    case Shape::Left:
      // Bands of g columns, each stored row by row. With g = 16 and 4 rows, element (1, 17) is in
      // band 1: 1 * 64 + 16 + 1 = 81.
      return (c / g) * rows * g + r * g + c % g;
    case Shape::Right: {
      // Blocks of g rows × 16 columns are numbered down the rows first, then across the column
      // groups; inside a block each column's g rows are contiguous.
      const std::uint64_t block = (c / 16) * (rows / g) + r / g;
      return block * 16 * g + amp_column_position(static_cast<std::uint32_t>(c % 16)) * g + r % g;
    }
    case Shape::RightBlocked: {
      const std::uint64_t b = block_;
      // Bands of b rows come first, then 16-column groups across the band, then row groups down
      // it. With g = 16, b = 32 and a 64 × 32 matrix, element (48, 16) is in block 4 + 2 + 1 = 7,
      // so its index is 7 * 256 = 1792.
      const std::uint64_t block = (r / b) * (columns_ / 16) * (b / g) + (c / 16) * (b / g) + (r % b) / g;
      return block * 16 * g + amp_column_position(static_cast<std::uint32_t>(c % 16)) * g + r % g;
    }
    case Shape::Output:
      return (c / 16) * rows * 16 + r * 16 + amp_column_position(static_cast<std::uint32_t>(c % 16));
  }
  return 0;
}

std::pair<std::uint64_t, std::uint64_t> AmpMatrixLayout::plain_coordinates(std::uint64_t i) const {
  const std::uint64_t g = group_;
  const std::uint64_t rows = rows_;
  switch (shape_) {
    case Shape::Left: {
      const std::uint64_t band = rows * g;
      // Index 81 with g = 16 and 4 rows: the band is 64 long, so the row is 17 / 16 = 1 and the
      // column 1 * 16 + 1 = 17.
      return {(i % band) / g, (i / band) * g + i % g};
    }
    case Shape::Right: {
      const std::uint64_t block = i / (16 * g);
      const std::uint64_t row_groups = rows / g;
      const std::uint64_t column = amp_position_column(static_cast<std::uint32_t>((i % (16 * g)) / g));
      return {g * (block % row_groups) + i % g, 16 * (block / row_groups) + column};
    }
    case Shape::RightBlocked: {
      const std::uint64_t b = block_;
      const std::uint64_t block = i / (16 * g);
      const std::uint64_t row_groups = b / g;
      const std::uint64_t per_band = row_groups * (columns_ / 16);
      const std::uint64_t in_band = block % per_band;
      const std::uint64_t column = amp_position_column(static_cast<std::uint32_t>((i % (16 * g)) / g));
      // Undoes the block numbering: index 1792 of the 64 × 32 example is block 7, which is block 3
      // of band 1, giving row 16 * 1 + 32 = 48 and column 16 * 1 = 16.
      return {g * (in_band % row_groups) + i % g + b * (block / per_band), 16 * (in_band / row_groups) + column};
    }
    case Shape::Output: {
      const std::uint64_t band = 16 * rows;
      const std::uint64_t q = i % band;
      return {q / 16, 16 * (i / band) + amp_position_column(static_cast<std::uint32_t>(q % 16))};
    }
  }
  return {0, 0};
}

std::expected<std::uint32_t, StorageError> amp_matrix_index(AmpOrder order, mid::Precision precision,
                                                            std::uint32_t rows, std::uint32_t columns,
                                                            std::uint32_t row, std::uint32_t column) {
  // Tested before the layout is made, so an element outside the matrix gives InvalidView even when
  // the dimensions also break the order's block shape.
  if (row >= rows || column >= columns) return std::unexpected(StorageError::InvalidView{});
  auto layout = AmpMatrixLayout::make(order, precision, rows, columns);
  if (!layout) return std::unexpected(layout.error());
  const std::uint64_t index = layout->index(row, column);
  // Each dimension fits 32 bits but their product need not.
  if (index > kU32Max) return std::unexpected(StorageError::Overflow{});
  return static_cast<std::uint32_t>(index);
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, StorageError> amp_matrix_coordinates(
    AmpOrder order, mid::Precision precision, std::uint32_t rows, std::uint32_t columns, std::uint32_t index) {
  auto layout = AmpMatrixLayout::make(order, precision, rows, columns);
  if (!layout) return std::unexpected(layout.error());
  const std::uint64_t band_rows = layout->laid_out_rows();
  using Kind = AmpOrder::Kind;
  const Kind kind = order.kind();
  // The length of one band must fit 32 bits too, whatever the index; `band_rows` is 64 bits wide
  // so that the product does not wrap before the comparison.
  if ((kind == Kind::Left || kind == Kind::TransposedLeft) && band_rows * amp_group_width(precision) > kU32Max) {
    return std::unexpected(StorageError::Overflow{});
  }
  if ((kind == Kind::Output || kind == Kind::TransposedOutput) && band_rows * 16 > kU32Max) {
    return std::unexpected(StorageError::Overflow{});
  }
  // Without elements the formulas would divide by zero.
  if (rows == 0 || columns == 0) return std::unexpected(StorageError::InvalidView{});
  auto [row, column] = layout->coordinates(index);
  if (row > kU32Max || column > kU32Max) return std::unexpected(StorageError::Overflow{});
  return std::pair{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column)};
}

}  // namespace vez_codegen::storage
