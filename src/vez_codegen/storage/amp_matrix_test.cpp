/*
 * Checks the AMP index mapping against its inverse, against hand-computed positions and on its
 * error paths. The round trip shows only that the two directions agree and fill the matrix, so the
 * fixed positions are what pin down the actual layout.
 */
#include "vez_codegen/storage/amp_matrix.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "vez_base/debug.hpp"

namespace vez_codegen::storage {
namespace {

using mid::AmpOrder;
using mid::Precision;

// Blocked orders appear with one and with two row groups per band, because only the second
// exercises the order of row groups inside a band.
std::vector<AmpOrder> orders_for(Precision precision) {
  const auto g = static_cast<std::uint16_t>(amp_group_width(precision));
  return {AmpOrder::Left,
          AmpOrder::TransposedLeft,
          AmpOrder::Right,
          AmpOrder::TransposedRight,
          AmpOrder::RightBlocked(g),
          AmpOrder::RightBlocked(static_cast<std::uint16_t>(2 * g)),
          AmpOrder::TransposedRightBlocked(g),
          AmpOrder::TransposedRightBlocked(static_cast<std::uint16_t>(2 * g)),
          AmpOrder::Output,
          AmpOrder::TransposedOutput};
}

TEST(AmpMatrix, IndexIsABijectionAndCoordinatesInvertIt) {
  for (Precision precision : {Precision::F8F143(-3), Precision::F16, Precision::F32}) {
    for (AmpOrder order : orders_for(precision)) {
      // A group is at most 32 wide, so the widest band of 2 * g divides both 64 and 128, and every
      // order accepts all three sizes.
      for (auto [rows, columns] : {std::pair<std::uint32_t, std::uint32_t>{64, 64}, {128, 64}, {64, 128}}) {
        SCOPED_TRACE(vez_base::to_debug(order) + " " + vez_base::to_debug(precision) + " " +
                     std::to_string(rows) + "x" + std::to_string(columns));
        std::set<std::uint32_t> seen;
        for (std::uint32_t r = 0; r < rows; ++r) {
          for (std::uint32_t c = 0; c < columns; ++c) {
            auto index = amp_matrix_index(order, precision, rows, columns, r, c);
            ASSERT_TRUE(index.has_value());
            ASSERT_LT(*index, rows * columns);
            seen.insert(*index);
            auto back = amp_matrix_coordinates(order, precision, rows, columns, *index);
            ASSERT_TRUE(back.has_value());
            ASSERT_EQ(*back, (std::pair{r, c}));
          }
        }
        // All indices are below rows × columns, so this many distinct ones means that no position
        // is shared or left out.
        EXPECT_EQ(seen.size(), rows * columns);
      }
    }
  }
}

TEST(AmpMatrix, ColumnPermutationAndItsInverse) {
  // Written out rather than computed, so that an error made in both bit formulas alike cannot
  // pass.
  const std::vector<std::uint32_t> columns_by_position = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
  for (std::uint32_t q = 0; q < 16; ++q) {
    EXPECT_EQ(amp_position_column(q), columns_by_position[q]);
    EXPECT_EQ(amp_column_position(columns_by_position[q]), q);
  }
}

TEST(AmpMatrix, KnownPlacements) {
  // Column 2 is stored at position 4, column 8 at position 2; each column holds G = 16 rows.
  EXPECT_EQ(amp_matrix_index(AmpOrder::Right, Precision::F16, 16, 16, 0, 2), 64u);
  EXPECT_EQ(amp_matrix_index(AmpOrder::Right, Precision::F16, 16, 16, 0, 8), 32u);
  // Left: bands of G columns stored row by row.
  EXPECT_EQ(amp_matrix_index(AmpOrder::Left, Precision::F16, 4, 32, 1, 17), 4u * 16 + 16 + 1);
  // Output: bands of 16 columns, permuted inside each row of 16, for every precision.
  EXPECT_EQ(amp_matrix_index(AmpOrder::Output, Precision::F32, 2, 32, 1, 24), 2u * 16 + 16 + 2);
  // Bands are 2 * 16 = 32 long: 50 leaves 18 in band 1, which is row 1, position 2. Position 2
  // holds column 8, so the column is 16 + 8 = 24.
  EXPECT_EQ(amp_matrix_coordinates(AmpOrder::Output, Precision::F32, 2, 32, 50), (std::pair{1u, 24u}));
  // The transposed order swaps the roles: element (r, c) sits where (c, r) sits untransposed.
  EXPECT_EQ(amp_matrix_index(AmpOrder::TransposedRight, Precision::F16, 32, 16, 2, 0), 64u);
}

TEST(AmpMatrix, Errors) {
  struct Case {
    AmpOrder order;
    Precision precision;
    std::uint32_t rows, columns;
    StorageError error;
  };
  // Each case breaks one condition. RightBlocked(24) divides the 48 rows but is no multiple of the
  // group width 16; TransposedRightBlocked(32) lays out 48 rows, which 32 does not divide.
  // Transposed orders expect the untransposed order in the error.
  const std::vector<Case> cases = {
      {AmpOrder::Left, Precision::F16, 16, 8, StorageError::AmpBlock{AmpOrder::Left}},
      {AmpOrder::TransposedLeft, Precision::F32, 4, 16, StorageError::AmpBlock{AmpOrder::Left}},
      {AmpOrder::Right, Precision::F16, 8, 16, StorageError::AmpBlock{AmpOrder::Right}},
      {AmpOrder::RightBlocked(24), Precision::F16, 48, 16, StorageError::AmpBlock{AmpOrder::RightBlocked(24)}},
      {AmpOrder::RightBlocked(0), Precision::F16, 32, 16, StorageError::AmpBlock{AmpOrder::RightBlocked(0)}},
      {AmpOrder::TransposedRightBlocked(32), Precision::F16, 16, 48,
       StorageError::AmpBlock{AmpOrder::RightBlocked(32)}},
      {AmpOrder::Output, Precision::F8F143(0), 3, 24, StorageError::AmpBlock{AmpOrder::Output}},
      {AmpOrder::TransposedOutput, Precision::F16, 24, 3, StorageError::AmpBlock{AmpOrder::Output}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vez_base::to_debug(c.order));
    // Element (0, 0) lies inside every matrix above, so the bounds check passes and the layout's
    // own error comes through.
    EXPECT_EQ(amp_matrix_index(c.order, c.precision, c.rows, c.columns, 0, 0), std::unexpected(c.error));
    EXPECT_EQ(amp_matrix_coordinates(c.order, c.precision, c.rows, c.columns, 0), std::unexpected(c.error));
  }
  EXPECT_EQ(amp_matrix_index(AmpOrder::Right, Precision::F16, 16, 16, 16, 0),
            std::unexpected(StorageError{StorageError::InvalidView{}}));
  // 0x1000'0000 rows * 16 is exactly 2^32, one more than fits, so the band length overflows even
  // for index 0.
  EXPECT_EQ(amp_matrix_coordinates(AmpOrder::Output, Precision::F16, 0x1000'0000, 16, 0),
            std::unexpected(StorageError{StorageError::Overflow{}}));
  // Zero rows satisfy the divisibility conditions, so this reaches the check for empty matrices.
  EXPECT_EQ(amp_matrix_coordinates(AmpOrder::Right, Precision::F16, 0, 16, 5),
            std::unexpected(StorageError{StorageError::InvalidView{}}));
  EXPECT_EQ(vez_base::to_display(StorageError{StorageError::AmpBlock{AmpOrder::RightBlocked(64)}}),
            "AMP RightBlocked(64) storage dimensions are incompatible with its block shape");
}

}  // namespace
}  // namespace vez_codegen::storage
