/*
 * Checks the free list, the recorded allocations and the error messages of TileMemoryMap against
 * addresses worked out by hand. Each test starts from a fresh map, but calls within a test build
 * on the ranges taken earlier, so their order matters. Failures are compared by display text, and
 * the rejection tests also compare whole maps to show that nothing was taken.
 */
#include "vez_codegen/memory/tile_memory_map.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"

namespace vez_codegen::memory {
namespace {

using Ranges = std::vector<AddressRange>;

TEST(TileMemoryMap, ReserveSplitsTheContainingRange) {
  TileMemoryMap map;
  EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0xE8000}}));
  auto aperture = map.reserve("host exchange aperture", 0x50000, 0x58000);
  ASSERT_TRUE(aperture);
  EXPECT_EQ(*aperture, (MemoryAllocation{"host exchange aperture", 0x50000, 0x58000, 0x50000, 0x58000}));
  EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0x50000}, {0x58000, 0xE8000}}));
  // Touching the ends of a free range leaves no empty pieces.
  ASSERT_TRUE(map.reserve("runtime state", 0x58000, 0x5C000));
  // Ends exactly at the end of tile memory, so only the lower piece remains.
  ASSERT_TRUE(map.reserve("top", 0xE0000, 0xE8000));
  EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0x50000}, {0x5C000, 0xE0000}}));
  EXPECT_EQ(map.allocations().size(), 3u);
}

TEST(TileMemoryMap, RejectedRequestsLeaveTheMapUnchanged) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("host exchange aperture", 0x50000, 0x58000));
  // The snapshot covers the allocation list as well as the free ranges.
  const TileMemoryMap before = map;
  struct Case {
    std::uint32_t start, end;
    std::string message;
  };
  // In order: inside a taken region, spanning one with free space on both sides, one byte past the
  // end of tile memory, empty, and backward.
  for (const Case& c : std::vector<Case>{
           {0x50000, 0x51000, "tile-memory region r at 0x50000..0x51000 overlaps another allocation"},
           {0x4F000, 0x59000, "tile-memory region r at 0x4f000..0x59000 overlaps another allocation"},
           {0xE0000, 0xE8001, "tile-memory region r at 0xe0000..0xe8001 overlaps another allocation"},
           {0x60000, 0x60000, "invalid tile-memory request for r"},
           {0x60001, 0x60000, "invalid tile-memory request for r"},
       }) {
    auto reserved = map.reserve("r", c.start, c.end);
    ASSERT_FALSE(reserved);
    EXPECT_EQ(vez_base::to_display(reserved.error()), c.message);
    EXPECT_EQ(map, before);
  }
  auto overlap = map.reserve("runtime state", 0x58000, 0x5C000);
  ASSERT_TRUE(overlap);
  // The same call succeeds once and then fails, because the first took the range off the free
  // list.
  overlap = map.reserve("runtime state", 0x58000, 0x5C000);
  ASSERT_FALSE(overlap);
  EXPECT_EQ(vez_base::to_display(overlap.error()),
            "tile-memory region runtime state at 0x58000..0x5c000 overlaps another allocation");
}

// The default window [0x586E0, 0x80000) holds 0x27920 bytes, or 162080, which the size limits in
// AllocateErrors are built on.
MemoryRequest request(std::uint32_t size, std::uint32_t alignment, std::uint32_t end_alignment,
                      std::uint32_t padding = 0, std::uint32_t window_start = 0x586E0,
                      std::uint32_t window_end = 0x80000) {
  return MemoryRequest{"block", window_start, window_end, size, alignment, end_alignment, padding};
}

TEST(TileMemoryMap, AllocateTakesTheFirstFitAndPadsTheEnd) {
  TileMemoryMap map;
  auto block = map.allocate(request(100, 4, 0x4000));
  ASSERT_TRUE(block);
  // The payload ends at 0x58744, and the next multiple of 0x4000 is 0x5C000.
  EXPECT_EQ(*block, (MemoryAllocation{"block", 0x586E0, 0x586E0 + 100, 0x586E0, 0x5C000}));
  EXPECT_EQ(map.free_ranges(0x586E0, 0x80000), (Ranges{{0x5C000, 0x80000}}));

  // Padding before end alignment; the alignment gap before the start stays free.
  auto padded = map.allocate(request(0x100, 0x1000, 0x100, 0x40, 0x5C010));
  ASSERT_TRUE(padded);
  // The window start 0x5C010 rounds up to 0x5D000. The payload ends at 0x5D100, padding brings
  // that to 0x5D140, and end alignment to 0x5D200.
  EXPECT_EQ(*padded, (MemoryAllocation{"block", 0x5D000, 0x5D100, 0x5D000, 0x5D200}));
  EXPECT_EQ(map.free_ranges(0x586E0, 0x80000), (Ranges{{0x5C000, 0x5D000}, {0x5D200, 0x80000}}));

  // A range too small for the block is passed over for the next one.
  auto later = map.allocate(request(0x2000, 4, 4, 0, 0x5C000));
  ASSERT_TRUE(later);
  // The gap [0x5C000, 0x5D000) has 0x1000 bytes, half of what the block needs, so the search moves
  // on.
  EXPECT_EQ(later->start, 0x5D200u);
}

TEST(TileMemoryMap, AllocateErrors) {
  struct Case {
    MemoryRequest request;
    std::string message;
  };
  // The first five cases break one rule each: zero size, a start alignment of 3 or 0, an end
  // alignment of 12, and an empty window. The sixth is well formed but one byte larger than the
  // window.
  for (const Case& c : std::vector<Case>{
           {request(0, 4, 4), "invalid tile-memory request for block"},
           {request(4, 3, 4), "invalid tile-memory request for block"},
           {request(4, 0, 4), "invalid tile-memory request for block"},
           {request(4, 4, 12), "invalid tile-memory request for block"},
           {request(4, 4, 4, 0, 0x80000, 0x80000), "invalid tile-memory request for block"},
           {request(0x27921, 4, 4), "no tile-memory range can satisfy block (162081 bytes)"},
           // The window's end bounds the reserved end, padding included.
           {request(0x27920, 4, 4, 4), "no tile-memory range can satisfy block (162080 bytes)"},
       }) {
    // A new map per case, so that an untouched default map is the right thing to compare with.
    TileMemoryMap map;
    auto allocated = map.allocate(c.request);
    ASSERT_FALSE(allocated) << vez_base::to_debug(c.request);
    EXPECT_EQ(vez_base::to_display(allocated.error()), c.message);
    EXPECT_EQ(map, TileMemoryMap{});
  }
  TileMemoryMap map;
  // Without padding the same payload fills the window exactly, which shows that a reserved end
  // equal to the window's end is accepted.
  EXPECT_TRUE(map.allocate(request(0x27920, 4, 4)));
}

TEST(TileMemoryMap, NextFreeAndClippedRanges) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("taken", 0x60000, 0x61000));
  EXPECT_EQ(map.next_free(0x5C000, 0x4C000, 0x80000, 4, "p"), 0x5C000u);
  // 0x5C001 rounds up to the next multiple of 8.
  EXPECT_EQ(map.next_free(0x5C001, 0x4C000, 0x80000, 8, "p"), 0x5C008u);
  // A minimum inside the taken region moves to the first address after it.
  EXPECT_EQ(map.next_free(0x60010, 0x4C000, 0x80000, 4, "p"), 0x61000u);
  // Here the window's start, not the minimum, sets the lower bound, and it falls on the taken
  // region.
  EXPECT_EQ(map.next_free(0, 0x60000, 0x80000, 4, "p"), 0x61000u);
  auto invalid = map.next_free(0, 0x4C000, 0x80000, 6, "p");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(vez_base::to_display(invalid.error()), "invalid tile-memory request for p");
  // 0x7FFFF rounds up to 0x80000, which is the window's exclusive end and so not a valid answer.
  auto none = map.next_free(0x7FFFF, 0x4C000, 0x80000, 4, "p");
  ASSERT_FALSE(none);
  EXPECT_EQ(vez_base::to_display(none.error()), "no tile-memory range can satisfy p (1 bytes)");

  EXPECT_EQ(map.free_ranges(0x586E0, 0x80000), (Ranges{{0x586E0, 0x60000}, {0x61000, 0x80000}}));
  // A window that is wholly taken gives an empty list, not an empty range.
  EXPECT_EQ(map.free_ranges(0x60000, 0x61000), Ranges{});
  // The window opens in the middle of the taken region, so the result starts where that region
  // ends.
  EXPECT_EQ(map.free_ranges(0x60800, 0x62000), (Ranges{{0x61000, 0x62000}}));
}

}  // namespace
}  // namespace vez_codegen::memory
