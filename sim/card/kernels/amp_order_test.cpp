/*
 * Checks the storage-order tables in three ways: element by element against the fixture's
 * coordinate function, at two hand-worked indices of the column permutation, and on shapes that
 * must be refused. The first test covers all eight orders, some of them with both 2-byte and
 * 4-byte elements.
 */
#include "sim/card/kernels/amp_order.hpp"

#include <gtest/gtest.h>

#include "sim/card/kernels/test_fixture.hpp"
#include "vez_base/debug.hpp"

namespace vez_sim {
namespace {

struct OrderCase {
  AmpOrder order;
  unsigned element_bytes;
  std::uint32_t rows;
  std::uint32_t columns;
};

TEST(AmpOrder, StorageOrderInvertsTheCoordinateFormulas) {
  const OrderCase cases[] = {
      {{AmpOrderKind::Left}, 2, 5, 32},
      {{AmpOrderKind::Left}, 4, 3, 24},
      {{AmpOrderKind::TransposedLeft}, 2, 32, 7},
      {{AmpOrderKind::Right}, 2, 32, 48},
      {{AmpOrderKind::Right}, 4, 24, 32},
      {{AmpOrderKind::TransposedRight}, 2, 48, 32},
      {{AmpOrderKind::RightBlocked, 32}, 2, 64, 32},
      {{AmpOrderKind::RightBlocked, 16}, 4, 32, 16},
      {{AmpOrderKind::TransposedRightBlocked, 32}, 2, 32, 64},
      {{AmpOrderKind::Output}, 2, 3, 48},
      {{AmpOrderKind::Output}, 4, 5, 32},
      {{AmpOrderKind::TransposedOutput}, 4, 32, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vez_base::to_debug(c.order) + " bytes " + std::to_string(c.element_bytes));
    auto dense = amp_storage_order(c.order, c.element_bytes, c.rows, c.columns);
    ASSERT_TRUE(dense.has_value());
    // The size is checked first, so the loop over the table's own length is known to visit every
    // element.
    ASSERT_EQ(dense->size(), std::size_t{c.rows} * c.columns);
    for (std::uint32_t i = 0; i < dense->size(); ++i) {
      auto [r, col] = testing::coordinates(c.order, c.element_bytes, c.rows, c.columns, i);
      ASSERT_EQ((*dense)[i], r * c.columns + col) << "storage index " << i;
    }
  }
}

TEST(AmpOrder, ColumnPermutationOfARightGroup) {
  // An F16 Right 16 x 16 matrix keeps column 2 at position 4 and column 8 at position 2.
  auto dense = amp_storage_order({AmpOrderKind::Right}, 2, 16, 16);
  ASSERT_TRUE(dense.has_value());
  // Each position holds 16 contiguous rows, so index 64 is row 0 of position 4 and index 32 is row
  // 0 of position 2. In row 0 the row-major index equals the column.
  EXPECT_EQ((*dense)[64], 2u);
  EXPECT_EQ((*dense)[32], 8u);
}

TEST(AmpOrder, RefusesDimensionsOutsideItsBlocks) {
  EXPECT_FALSE(amp_storage_order({AmpOrderKind::Left}, 2, 4, 24));
  EXPECT_FALSE(amp_storage_order({AmpOrderKind::Right}, 2, 24, 16));
  EXPECT_FALSE(amp_storage_order({AmpOrderKind::RightBlocked, 0}, 2, 64, 16));
  // 48 is a multiple of the group size 16 but does not divide 64 rows.
  EXPECT_FALSE(amp_storage_order({AmpOrderKind::RightBlocked, 48}, 2, 64, 16));
  EXPECT_FALSE(amp_storage_order({AmpOrderKind::TransposedOutput}, 2, 20, 16));
  // 0x10000 x 0x10000 is 2^32 elements, one more than the count limit.
  EXPECT_FALSE(amp_storage_order({AmpOrderKind::Output}, 2, 0x10000, 0x10000));
}

}  // namespace
}  // namespace vez_sim
