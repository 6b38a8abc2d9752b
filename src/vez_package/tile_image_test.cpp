/*
 * Builds small applications by hand and compares what `tile_image` and `symbolize_pc` return with
 * exact bytes, errors and text. The image tests find a tile by its physical id, lay its segments
 * out from the lowest address and expect zeros wherever no data lies. The symbol test goes through
 * one table of tile and pc pairs, then swaps the symbols for a single one that lies too high. Each
 * test sets only the fields it needs on a default application and does not call `validate` first,
 * so the two methods face input that validation would have refused.
 */
#include <gtest/gtest.h>

#include "vez_package/application.hpp"
#include "vez_package/fixtures_test.hpp"

namespace vez_package {
namespace {

TEST(TileImage, PlacesSegmentDataAtTheirOffsetsFromTheLowestAddress) {
  Application app = Application::default_();
  // Sixteen bytes of data for a segment of 32: the other 16 bytes of its memory must come out as
  // zeros. The values start at 0xA0, so a byte that was copied cannot be taken for fill.
  std::vector<std::uint8_t> code(16);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Tile 4 comes second, so its id differs from its index, and its higher segment is listed first,
  // so the base has to be searched for: it is 0x4C010, not the first segment's 0x58000.
  app.tiles = {fixtures::small_tile(2),
               TileImage{4, 0x4C010, 0, 0x58000, {Segment{0x58000, 0x6E0, {7, 8, 9}, 3}, Segment{0x4C010, 32, code, 5}}}};

  auto image = app.tile_image(4);
  ASSERT_TRUE(image) << vez_base::to_display(image.error());
  // The length runs to the end of the highest segment's memory, not of its data: 0x586E0 - 0x4C010
  // = 0xC6D0, or 50896 bytes, though only three bytes of data lie from 0xBFF0 on.
  std::vector<std::uint8_t> expected(0x58000 + 0x6E0 - 0x4C010, 0);
  std::copy(code.begin(), code.end(), expected.begin());
  expected[0x58000 - 0x4C010] = 7;
  expected[0x58000 - 0x4C010 + 1] = 8;
  expected[0x58000 - 0x4C010 + 2] = 9;
  EXPECT_EQ(*image, expected);
}

TEST(TileImage, FailsForUnknownOrEmptyTilesAndSegmentsOutsideTheirMemory) {
  Application app = Application::default_();
  // Tile 1 has no segments and is an error, while tile 2 has two segments of no size at one
  // address and gives an empty image.
  app.tiles = {TileImage{1, 0, 0, 0, {}}, TileImage{2, 0, 0, 0, {Segment{0x50000, 0, {}, 0}, Segment{0x50000, 0, {}, 0}}},
               TileImage{3, 0, 0, 0, {Segment{0x4C000, 2, {1, 2, 3}, 0}}},
               TileImage{8, 0, 0, 0, {Segment{0, 0xFFFFFFFF, {}, 0}}}};
  // Success with no bytes is a result of its own here, apart from the error for a tile without
  // segments.
  auto empty = app.tile_image(2);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(app.tile_image(9).error(), PackageError::invalid("unknown tile 9"));
  EXPECT_EQ(app.tile_image(1).error(), PackageError::invalid("tile has no loadable segments"));
  EXPECT_EQ(app.tile_image(3).error(),
            PackageError::invalid("invalid segment on tile 3: address=0x4c000 end=0x4c002 memory_size=2 data_size=3"));
  // Never a 4 GiB image for a package that skipped validation.
  EXPECT_EQ(app.tile_image(8).error(),
            PackageError::invalid(
                "invalid segment on tile 8: address=0x0 end=0xffffffff memory_size=4294967295 data_size=0"));
}

TEST(SymbolizePc, UsesTheFirstRegionThatHoldsThePcAndTheNearestSymbolBelowIt) {
  Application app = Application::default_();
  // Both tiles are there so that one pc can be asked for on each: 0x60010 has a name on tile 3 and
  // none on tile 7.
  app.tiles = {fixtures::small_tile(3), fixtures::small_tile(7)};
  // In the cases below, the two regions bound to tile 3 answer with their own name and offset even
  // though symbols lie below the pc, while the regions of every tile answer with a symbol. The
  // last region ends at 0xFFFFFFFF, so 0xFFFFFFFE is the highest pc it holds.
  app.debug_regions = {{"generated tile program", 3, 0x60000, 0x100},
                       {"linked executable", every_tile, 0x4C000, 0x14000},
                       {"exchange row", every_tile, 0x80000, 0x100},
                       {"top", 3, 0xFFFFFF00, 0xFF}};
  // Left out of address order, with the two symbols at 0x4D000 apart from each other, so the
  // lookup cannot lean on the order of the list.
  app.debug_symbols = {{"A", 0x4C000}, {"B", 0x4D000}, {"high", 0x90000}, {"B2", 0x4D000}};

  struct Case {
    std::uint32_t tile, pc;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {3, 0x60010, "generated tile program+0x10"},
      {7, 0x60010, std::nullopt},          // the region is tile 3's
      {7, 0x4D004, "B2+0x4"},              // the later of two symbols at one address
      {7, 0x4CFFF, "A+0xfff"},
      {3, 0x60100, std::nullopt},          // a region's end is outside it
      {7, 0x80004, "B2+0x33004"},          // symbols outside the region still count
      {3, 0x4BFFF, std::nullopt},
      {3, 0xFFFFFFFE, "top+0xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(app.symbolize_pc(c.tile, c.pc), c.text) << std::hex << c.pc;

  // With no symbol at or below the pc, the region's name takes over: 0x4C010 - 0x4C000 = 0x10.
  app.debug_symbols = {{"above", 0x50000}};
  EXPECT_EQ(app.symbolize_pc(7, 0x4C010), "linked executable+0x10");
}

}  // namespace
}  // namespace vez_package
