/*
 * Exercises the building of a package from finished tile programs at three levels: refused input,
 * merging of data ranges, and the contents of a finished application. The fixture supplies one
 * program per logical tile and passes it with optional data blocks to the build. Refusals are
 * compared with exact errors, so the wording and the reported addresses are part of what is
 * checked. The last test follows blocks given by logical tile to the physical tiles that load
 * them.
 */
#include "vez_codegen/package/tile_program_package.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_codegen/package/package_test_support.hpp"
#include "vez_exchange/topology.hpp"

namespace vez_codegen::package {
namespace {

class TileProgramPackage : public testing::SdkBuild {
 protected:
  // Sets nothing but the tile number, so the programs are otherwise default-constructed. The
  // default count, 1472, is the one the build accepts.
  static std::vector<TileProgram> programs(std::size_t count = 1472) {
    std::vector<TileProgram> list(count);
    for (std::size_t i = 0; i < count; ++i) list[i].tile = static_cast<std::uint16_t>(i);
    return list;
  }
  std::expected<vez_package::Application, PackageBuildError> build(std::span<const TileProgram> list,
                                                                   std::span<const TileProgramData> data = {}) {
    return build_tile_program_package(list, data, toolchain(), device() / "static_runtime.S");
  }
};

TEST_F(TileProgramPackage, RefusesProgramsAndDataThatDoNotFitTheCard) {
  const auto coverage = invalid("finalized tile programs must cover every K600 logical tile in order");
  EXPECT_EQ(build(programs(1471)).error(), coverage);
  auto swapped = programs();
  // The count is still right here, so this shows that order is tested as well as size.
  std::swap(swapped[3], swapped[4]);
  EXPECT_EQ(build(swapped).error(), coverage);
  const auto bad_data = invalid("tile-program data has an invalid tile or empty payload");
  // Logical tiles run from 0 to 1471, so 1472 is the first number out of range.
  const TileProgramData beyond[] = {{{1}, 0x60000, 1472}};
  const TileProgramData empty[] = {{{}, 0x60000, 0}};
  EXPECT_EQ(build(programs(), beyond).error(), bad_data);
  EXPECT_EQ(build(programs(), empty).error(), bad_data);
  // The first block ends at 0x5BFFC + 4 = 0x5C000, where the second starts, so they merge and the
  // error names the joined range 0x5bffc..0x5c004.
  const TileProgramData over_state[] = {{{1, 2, 3, 4}, 0x5BFFC, 0}, {{1, 2, 3, 4}, 0x5C000, 0}};
  EXPECT_EQ(vez_base::to_display(build(programs(), over_state).error()),
            "invalid package build: tile-memory region tile-program data at 0x5bffc..0x5c004 overlaps another "
            "allocation");
}

TEST_F(TileProgramPackage, DataRangesMergeWhenTheyOverlapOrTouch) {
  // The first two blocks touch at 0x60010 and become one range although they are given out of
  // order and for different tiles. The gap from 0x60200 to 0x60300 keeps the last two apart.
  const TileProgramData blocks[] = {{std::vector<std::uint8_t>(16), 0x60010, 1},
                                    {std::vector<std::uint8_t>(16), 0x60000, 2},
                                    {std::vector<std::uint8_t>(0x100), 0x60100, 3},
                                    {std::vector<std::uint8_t>(0x10), 0x60300, 3}};
  EXPECT_EQ(merged_data_ranges(blocks).value(),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x60000, 0x60020}, {0x60100, 0x60200},
                                                                  {0x60300, 0x60310}}));
  // Two bytes from 0xFFFFFFFF would end past 2^32.
  const TileProgramData wraps[] = {{{1, 2}, 0xFFFFFFFF, 0}};
  EXPECT_EQ(merged_data_ranges(wraps).error(), invalid("tile data range overflow"));
}

TEST_F(TileProgramPackage, LoadsEachBlockOnlyIntoItsOwnTile) {
  const TileProgramData blocks[] = {{std::vector<std::uint8_t>(0x100, 1), 0x60000, 0},
                                    {std::vector<std::uint8_t>(0x100, 2), 0x60000, 5}};
  auto app = build(programs(), blocks);
  ASSERT_TRUE(app) << vez_base::to_display(app.error());
  ASSERT_EQ(app->tiles.size(), 1472u);
  const vez_exchange::Topology card = vez_exchange::Topology::k600();
  const auto table = card.table();
  std::size_t with_data = 0;
  for (std::size_t physical = 0; physical < app->tiles.size(); ++physical) {
    const auto& tile = app->tiles[physical];
    ASSERT_EQ(tile.physical_tile, physical);
    EXPECT_EQ(tile.segments.front().address, 0x4C010u);
    EXPECT_EQ(tile.segments.back().address, 0x58000u);
    for (const auto& segment : tile.segments) {
      if (segment.address != 0x60000) continue;
      ++with_data;
      // Application tiles are in physical order while blocks name logical tiles, so the topology
      // table translates 0 and 5 before the comparison.
      EXPECT_TRUE(physical == table[0] || physical == table[5]);
      EXPECT_EQ(segment.data.front(), physical == table[0] ? 1 : 2);
      EXPECT_EQ(segment.flags, 3u);
    }
  }
  EXPECT_EQ(with_data, 2u);
  EXPECT_EQ(app->outputs, (std::vector<vez_package::Binding>{{"completion", "u32", {1}, {{0, 0x58000, 0, 4}}}}));
  EXPECT_TRUE(app->entry_points.empty());
  EXPECT_TRUE(app->inputs.empty());
}

}  // namespace
}  // namespace vez_codegen::package
