/*
 * Checks the shared tile layout with worked addresses, without building a package. The first test
 * carries one map through the reservations and allocations in the builder's order, so every
 * expected address rests on the steps above it. The others check the cut at the loader's limit and
 * the guards that compare final sizes with the planned ones.
 */
#include "vez_codegen/package/memory_plan.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_codegen/package/package_assembly.hpp"

namespace vez_codegen::package {
namespace {

TEST(MemoryPlan, SupportAreasTakeTheirWindowsAlignmentsAndPadding) {
  memory::TileMemoryMap map;
  ASSERT_TRUE(map.reserve("linked runtime and kernels", 0x4C018, 0x4D000));
  ASSERT_TRUE(reserve_fixed_areas(map));
  EXPECT_EQ(vez_base::to_display(reserve_fixed_areas(map).error()),
            "invalid package build: tile-memory region host exchange aperture at 0x50000..0x58000 overlaps another "
            "allocation");
  // The host programs fit below the aperture, right after the link, rounded up to 8.
  EXPECT_EQ(next_free_for(map, 0x4D004, 4, "host programs"), 0x4D004u);
  // The programs end at 0x4D108, which leaves 0x2EF8 bytes below the aperture, too few for the
  // 0x3000 requested next.
  EXPECT_EQ(allocate_host_programs(map, 0x4D004, 0x100), 0x4D008u);
  // Too big for that gap: the first range above the runtime state.
  EXPECT_EQ(allocate_host_programs(map, 0x4D108, 0x3000), 0x5C000u);
  // 100 bytes of row tables reserve their padding up to the next 16 KiB boundary.
  EXPECT_EQ(allocate_exchange_tables(map, 100), 0x5F000u);
  EXPECT_EQ(map.allocations().back().end, 0x5F064u);
  EXPECT_EQ(map.allocations().back().reserved_end, 0x60000u);
  EXPECT_EQ(standard_tensor_ranges(map), (std::vector<memory::AddressRange>{{0x60000, 0x80000}}));
  // The free range holds 0x20000 bytes, less than the 0x30000 asked for.
  EXPECT_EQ(vez_base::to_display(allocate_tile_code(map, 0x60000, 0x30000).error()),
            "invalid package build: no tile-memory range can satisfy generated tile programs (196608 bytes)");
}

TEST(MemoryPlan, HostDataStaysWhereTheLoaderCanReach) {
  EXPECT_EQ(loader_image_end, 0xE7BB0u);
  // The first range is untouched, the second is shortened, and the third starts exactly at the
  // limit, so it ends up empty and disappears.
  EXPECT_EQ(loadable_ranges({{0x60000, 0x70000}, {0x80000, 0xE8000}, {0xE7BB0, 0xE8000}}),
            (std::vector<memory::AddressRange>{{0x60000, 0x70000}, {0x80000, 0xE7BB0}}));
}

TEST(MemoryPlan, GrowthPastAReservationFailsTheBuild) {
  struct Case {
    std::expected<void, PackageBuildError> result;
    std::string message;  // empty: passes
  };
  // Filling the reservation exactly passes and the next step up fails: 0x5C101 - 0x5C000 is 257
  // bytes against 256 reserved. An end below its base gets its own message, and with no planned
  // row end any final end passes.
  const Case cases[] = {
      {check_host_growth(0x5C000, 0x100, 0x5C100), ""},
      {check_host_growth(0x5C000, 0x100, 0x5C101),
       "invalid package build: host program grew after tensor placement: reserved 256, requires 257 bytes"},
      {check_host_growth(0x5C000, 0x100, 0x5BFFF), "invalid package build: host program end precedes its base"},
      {check_row_growth(0x60000, 0x60000), ""},
      {check_row_growth(0x60000, 0x60004),
       "invalid package build: final exchange rows exceeded their planned allocation"},
      {check_row_growth(std::nullopt, 0x70000), ""},
      {check_code_growth(868, 868), ""},
      {check_code_growth(868, 872), "invalid package build: generated tile code exceeded its planned allocation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result ? std::string() : vez_base::to_display(c.result.error()), c.message);
  }
}

}  // namespace
}  // namespace vez_codegen::package
