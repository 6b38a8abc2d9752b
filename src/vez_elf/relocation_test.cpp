/*
 * Drives apply_relocation from one table, where a row gives the starting image, the inputs and
 * either the resulting bytes or the error text. The loop applies a row to a copy of its image and
 * compares the outcome, and for an error row it also checks that the copy is still equal to the
 * start. A new relocation type needs rows here for its largest value, the first value beyond it
 * and, if it scales, a misaligned one.
 */
#include "vez_elf/relocation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vez_base/format.hpp"

namespace vez_elf {
namespace {

// The rows are positional, so the order of these fields is the order of the columns in the table.
struct Case {
  std::uint32_t type;
  std::uint64_t value;
  // Matters only to types 6 and 9, which subtract it; rows of other types leave it 0.
  std::uint32_t base;
  // Its length is the end of the section for the bounds checks, and its nonzero bytes show which
  // bits a field must leave alone.
  std::vector<std::uint8_t> before;
  // 64 bits wide, so that a row can hold a position close to the wrap.
  std::uint64_t position;
  // Either the image afterwards or the error text.
  std::vector<std::uint8_t> after;
  // Written without the "link error: " prefix, which the loop adds. Empty marks a row that must
  // succeed.
  std::string error;
};

TEST(Relocation, EveryTypeWritesItsFieldOrReportsWhyNot) {
  // With all bits set beforehand, a field that does not clear its old bits shows up, as does one
  // that clears its neighbours.
  const std::vector<std::uint8_t> ones = {0xFF, 0xFF, 0xFF, 0xFF};
  // Bytes of 0x12345678 in little-endian order. Type 3 replaces the low 20 bits and must keep the
  // leading 0x123.
  const std::vector<std::uint8_t> word_12345678 = {0x78, 0x56, 0x34, 0x12};
  const std::vector<std::uint8_t> zeros8(8, 0);
  // Limits come in pairs. For type 14, 0x7FFF8 / 8 is 0xFFFF and fits, while 0x80000 / 8 is
  // 0x10000 and is reported in that scaled form. Type 8 takes 0x100000, which type 7 refuses: a
  // quarter of it is 0x40000, bit 18, seen as 0x04 in the third byte.
  const Case cases[] = {
      // Type 0 never looks at the value or the position.
      {0, 0xFFFFFFFFFFFF, 0, {1, 2}, 99, {1, 2}, ""},
      {1, 0xAB, 0, {0, 0}, 1, {0, 0xAB}, ""},
      {1, 0x100, 0, {0, 0}, 0, {}, "unrepresentable relocation type 1 value 0x100"},
      {1, 0x10, 0, {0, 0}, 2, {}, "unrepresentable relocation type 1 value 0x10"},
      {2, 0xFFFF, 0, {0, 0, 0}, 1, {0, 0xFF, 0xFF}, ""},
      {2, 0x10000, 0, {0, 0}, 0, {}, "unrepresentable relocation type 2 value 0x10000"},
      {2, 1, 0, {0, 0}, 1, {}, "relocation outside section"},
      {14, 0x7FFF8, 0, {0, 0}, 0, {0xFF, 0xFF}, ""},
      {14, 0x80000, 0, {0, 0}, 0, {}, "unrepresentable relocation type 14 value 0x10000"},
      {14, 4, 0, {0, 0}, 0, {}, "unrepresentable relocation type 14 value 0x4"},
      {15, 0x1230, 0, {0, 0}, 0, {0x23, 0x01}, ""},
      {15, 0x18, 0, {0, 0}, 0, {}, "unrepresentable relocation type 15 value 0x18"},
      {15, 0x100000, 0, {0, 0}, 0, {}, "unrepresentable relocation type 15 value 0x10000"},
      {16, 0x1FFFE0, 0, {0, 0}, 0, {0xFF, 0xFF}, ""},
      {16, 0x30, 0, {0, 0}, 0, {}, "unrepresentable relocation type 16 value 0x30"},
      {16, 0x200000, 0, {0, 0}, 0, {}, "unrepresentable relocation type 16 value 0x10000"},
      {6, 0x4C010, 0x4C000, {0, 0}, 0, {4, 0}, ""},
      {6, 0x4BFFC, 0x4C000, {0, 0}, 0, {}, "unrepresentable relocation type 6 value 0x4bffc"},
      {6, 0x4C002, 0x4C000, {0, 0}, 0, {}, "unrepresentable relocation type 6 value 0x2"},
      {6, 0x4C000 + 0x40000, 0x4C000, {0, 0}, 0, {}, "unrepresentable relocation type 6 value 0x10000"},
      {3, 0xABCDE, 0, word_12345678, 0, {0xDE, 0xBC, 0x3A, 0x12}, ""},
      {3, 0x100000, 0, word_12345678, 0, {}, "unrepresentable relocation type 3 value 0x100000"},
      {17, 0x1FFFFF, 0, {0, 0, 0, 0xFF}, 0, {0xFF, 0xFF, 0x1F, 0xFF}, ""},
      {17, 0x200000, 0, ones, 0, {}, "unrepresentable relocation type 17 value 0x200000"},
      {7, 0xFFFFC, 0, ones, 0, {0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {7, 0x8, 0, {0, 0, 0, 0xF0}, 0, {0x02, 0, 0, 0xF0}, ""},
      {7, 0x100000, 0, ones, 0, {}, "unrepresentable relocation type 7 value 0x40000"},
      {7, 0x6, 0, ones, 0, {}, "unrepresentable relocation type 7 value 0x6"},
      {8, 0x100000, 0, {0, 0, 0, 0}, 0, {0, 0, 0x04, 0}, ""},
      {8, 0x200000, 0, ones, 0, {}, "unrepresentable relocation type 8 value 0x80000"},
      {8, 0x2, 0, ones, 0, {}, "unrepresentable relocation type 8 value 0x2"},
      {9, 0x5C004, 0x4C000, ones, 0, {0x01, 0xF0, 0xF4, 0xFF}, ""},
      {9, 0x4C002, 0x4C000, ones, 0, {}, "unrepresentable relocation type 9 value 0x4c002"},
      {9, 0x4BFFC, 0x4C000, ones, 0, {}, "unrepresentable relocation type 9 value 0x4bffc"},
      {9, 0x4C000 + 0x40000, 0x4C000, ones, 0, {}, "unrepresentable relocation type 9 value 0x10000"},
      {9, 0x4C000, 0x4C000, {0, 0, 0}, 0, {}, "relocation outside section"},
      {4, 0xFFFFFFFF, 0, {0, 0, 0, 0, 0}, 1, {0, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {4, 1, 0, {0, 0, 0, 0, 0}, 2, {}, "relocation outside section"},
      // The range is judged before the position.
      {4, 0x100000000, 0, {0, 0, 0, 0}, 100, {}, "unrepresentable relocation type 4 value 0x100000000"},
      {5, 0x7FFFFFFFFFFFFFFF, 0, zeros8, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, ""},
      {5, 1, 0, zeros8, 1, {}, "relocation outside section"},
      // A position so large that position + width wraps is still outside.
      {4, 1, 0, zeros8, 0xFFFFFFFFFFFFFFFE, {}, "relocation outside section"},
      {10, 0, 0, zeros8, 0, {}, "unknown VEZ relocation 10"},
      {11, 0, 0, zeros8, 0, {}, "unknown VEZ relocation 11"},
      {12, 0, 0, zeros8, 0, {}, "unknown VEZ relocation 12"},
      {13, 0, 0, zeros8, 0, {}, "unknown VEZ relocation 13"},
      {18, 0, 0, zeros8, 0, {}, "unknown VEZ relocation 18"},
      {0xFFFFFFFF, 0, 0, zeros8, 0, {}, "unknown VEZ relocation 4294967295"},
  };
  for (const Case& c : cases) {
    // All rows share one test, so the trace is what tells which row failed.
    SCOPED_TRACE(vez_base::format("type {} value 0x{:x} position {}", c.type, c.value, c.position));
    // A copy, so that the starting bytes are still there to compare with after an error.
    std::vector<std::uint8_t> image = c.before;
    auto result = apply_relocation(image, c.position, c.type, c.value, c.base);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << vez_base::to_display(result.error());
      EXPECT_EQ(image, c.after);
    } else {
      // Has to stop the test, because error() may be read only when the result holds no value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(vez_base::to_display(result.error()), "link error: " + c.error);
      EXPECT_EQ(image, c.before);
    }
  }
}

}  // namespace
}  // namespace vez_elf
