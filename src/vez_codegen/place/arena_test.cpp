/*
 * Checks addresses returned by the allocator together with its free, used and active lists, so
 * that both the choice of range and the bookkeeping after it are covered. Requests within a test
 * build on each other, so their order and step numbers matter.
 */
#include "vez_codegen/place/arena.hpp"

#include <gtest/gtest.h>

namespace vez_codegen::place {
namespace {

using Ranges = std::vector<AddressRange>;

TEST(Arena, FirstFitReusesMemoryOnlyAfterTheLastUse) {
  Arena arena({{0x80000, 0xE8000}}, true);
  EXPECT_EQ(arena.allocate(0x8000, 4, 1, 3), 0x80000u);
  EXPECT_EQ(arena.allocate(0x8000, 4, 2, 4), 0x88000u);
  // Live at step 4 still: the first block (last use 3) is free again, the second is not.
  EXPECT_EQ(arena.allocate(0x8000, 4, 4, 4), 0x80000u);
  // At step 5 both blocks with last use 4 have expired, so the lowest start is free again.
  EXPECT_EQ(arena.allocate(0x8000, 4, 5, 5), 0x80000u);
  EXPECT_EQ(arena.top(), 0x90000u);
  EXPECT_EQ(arena.used(), (Ranges{{0x80000, 0x88000}, {0x88000, 0x90000}, {0x80000, 0x88000}, {0x80000, 0x88000}}));
  // Released neighbours merge back into one range.
  EXPECT_EQ(arena.allocate(4, 4, 9, 9), 0x80000u);
  EXPECT_EQ(arena.free(), (Ranges{{0x80004, 0xE8000}}));
}

TEST(Arena, BestFitPrefersTheSmallestLeftoverThenTheLowestStart) {
  Arena arena({{0x586E0, 0x60000}, {0x70000, 0x71000}}, false);
  // The second range fits exactly with leftover 0, while the first would leave 0x6920 bytes.
  EXPECT_EQ(arena.allocate(0x1000, 4, 0, 0), 0x70000u);
  EXPECT_EQ(arena.free(), (Ranges{{0x586E0, 0x60000}}));

  // Both ranges would leave 0x800 bytes, so the lower start decides, although it is listed second.
  Arena equal({{0x60000, 0x61000}, {0x50000, 0x51000}}, false);
  EXPECT_EQ(equal.allocate(0x800, 4, 0, 0), 0x50000u);
  EXPECT_EQ(equal.free(), (Ranges{{0x50800, 0x51000}, {0x60000, 0x61000}}));
}

TEST(Arena, AlignmentAndNoFit) {
  Arena arena({{0x586E0, 0x60000}}, false);
  // 0x586E0 rounds up to 0x5C000, and the skipped part below it remains free.
  EXPECT_EQ(arena.allocate(0x100, 0x4000, 0, 0), 0x5C000u);
  EXPECT_EQ(arena.free(), (Ranges{{0x586E0, 0x5C000}, {0x5C100, 0x60000}}));
  EXPECT_EQ(arena.allocate(0x10, 0, 0, 0), 0x586E0u);  // alignment 0 counts as 1
  EXPECT_EQ(arena.allocate(0x10, 12, 0, 0), std::nullopt);
  EXPECT_EQ(arena.allocate(0x8000, 4, 0, 0), std::nullopt);
  // The two refused requests leave no active entry.
  EXPECT_EQ(arena.active().size(), 2u);
}

}  // namespace
}  // namespace vez_codegen::place
