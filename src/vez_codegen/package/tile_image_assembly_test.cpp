/*
 * Checks a tile image segment by segment against a real link of the device runtime, then the link
 * measurements and debug maps on hand-made segments. The first part needs the toolchain to compile
 * the runtime source; the second needs neither compiler nor runtime.
 */
#include "vez_codegen/package/tile_image_assembly.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_codegen/package/package_test_support.hpp"
#include "vez_codegen/package/runtime_symbols.hpp"

namespace vez_codegen::package {
namespace {

class TileImageAssembly : public testing::SdkBuild {
 protected:
  // Compiles the runtime and parses it as the one linked object. A failed compile is reported with
  // its message before the artifact is used.
  std::vector<vez_elf::ElfReader> runtime_objects() {
    auto artifact = toolchain().compile(device() / "static_runtime.S", "static_runtime", {});
    EXPECT_TRUE(artifact) << vez_base::to_display(artifact.error());
    const std::vector<std::vector<std::uint8_t>> bytes{vez_elf::read_whole_file(artifact->object).value()};
    return vez_elf::parse_objects(bytes).value();
  }
};

TEST_F(TileImageAssembly, LaysOutStubLinkRowsSharedCodeAndState) {
  const auto objects = runtime_objects();
  const kernel::KernelBuildPlan no_kernels;
  const std::vector<std::string> roots{"corvane_static_complete"};
  const TileBuildContext context{objects, no_kernels, roots, 0x60000, 0};
  GeneratedProgram program;
  program.code = {1, 2, 3, 4};
  // Listed with the higher address first, so the expectations below also prove that the image
  // orders rows by address.
  program.rows = {{{7, 8}, 0x5C100}, {{9}, 0x5C000}};
  const std::vector<vez_package::Segment> shared{{0x61000, 2, {5, 6}, 3}};

  auto image = build_tile(17, 3, program, shared, context);
  ASSERT_TRUE(image) << vez_base::to_display(image.error());
  // The reference link takes logical index 3, as `build_tile` does. Using the physical number 17
  // here would give other symbol values.
  auto linked = link_runtime(objects, runtime_symbols(3, 0x60000, 0).value(), no_kernels, roots).value();
  const std::uint32_t stub0 = 0x19000000 | linked.entry;
  const auto& segments = image->segments;
  // One stub, the linked segments, two rows, one shared segment, the code and the runtime state.
  ASSERT_EQ(segments.size(), 1 + linked.segments.size() + 2 + 1 + 1 + 1);
  // Words are stored low byte first, so the 0x19 and 0x43 of the two stub instructions come last
  // in their four bytes.
  EXPECT_EQ(segments[0], (vez_package::Segment{0x4C010, 8,
                                               {static_cast<std::uint8_t>(stub0), static_cast<std::uint8_t>(stub0 >> 8),
                                                static_cast<std::uint8_t>(stub0 >> 16), 0x19, 0, 0, 0, 0x43},
                                               5}));
  const std::size_t rows = 1 + linked.segments.size();
  EXPECT_EQ(segments[rows], (vez_package::Segment{0x5C000, 4, {9, 0, 0, 0}, 5}));
  EXPECT_EQ(segments[rows + 1], (vez_package::Segment{0x5C100, 8, {7, 0, 0, 0, 8, 0, 0, 0}, 5}));
  EXPECT_EQ(segments[rows + 2], shared[0]);
  EXPECT_EQ(segments[rows + 3], (vez_package::Segment{0x60000, 4, {1, 2, 3, 4}, 5}));
  EXPECT_EQ(segments.back(), (vez_package::Segment{0x58000, 0x6E0, {0, 0, 0, 0}, 3}));
  EXPECT_EQ(image->physical_tile, 17u);
  EXPECT_EQ(image->entry_address, 0x4C010u);
  EXPECT_EQ(image->completion_address, 0x58000u);

  // Equal contents do not excuse a shared address: two identical rows are still refused.
  program.rows = {{{1}, 0x5C000}, {{1}, 0x5C000}};
  EXPECT_EQ(build_tile(17, 3, program, shared, context).error(),
            invalid("duplicate exchange-row address in one tile program"));
}

TEST(LinkedImageMeasures, EndReservationAndDebugMap) {
  // The numbers of a segment are its offset, size and address, so the second one ends at 0x5C000 +
  // 0x40.
  EXPECT_EQ(linked_end(std::vector<vez_elf::LinkedSegment>{{0, 0x100, 0x4C018}, {0x100, 0x40, 0x5C000}}), 0x5C040u);
  EXPECT_EQ(linked_end({}).error(), invalid("linked runtime has no valid segments"));
  // 0xFFFFFFF0 + 0x100 passes 32 bits and must not wrap to a small end.
  EXPECT_EQ(linked_end(std::vector<vez_elf::LinkedSegment>{{0, 0x100, 0xFFFFFFF0}}).error(),
            invalid("linked runtime has no valid segments"));

  memory::TileMemoryMap map;
  // Sixteen bytes placed on the start of the runtime state, so the reservation has to fail and
  // name both bounds.
  const std::vector<vez_elf::LinkedSegment> over_state{{0, 0x10, 0x58000}};
  ASSERT_TRUE(map.reserve("runtime state", 0x58000, 0x5C000));
  EXPECT_EQ(vez_base::to_display(reserve_linked_image(map, over_state, "linked runtime").error()),
            "invalid package build: tile-memory region linked runtime at 0x58000..0x58010 overlaps another allocation");

  vez_elf::LinkedImage linked;
  linked.segments = {{0, 0x100, 0x4C018}};
  // The segment covers 0x4C018 up to but not including 0x4C118: `first` is kept, `at_end` and
  // `state` are not, and the result is sorted by address.
  linked.symbols = {{"inside", 0x4C020}, {"at_end", 0x4C118}, {"state", 0x58000}, {"first", 0x4C018}};
  vez_package::Application app;
  ASSERT_TRUE(add_linked_debug_map(app, linked));
  EXPECT_EQ(app.debug_regions, (std::vector<vez_package::DebugRegion>{{"linked executable", 0xFFFFFFFF, 0x4C018, 0x100}}));
  EXPECT_EQ(app.debug_symbols, (std::vector<vez_package::DebugSymbol>{{"first", 0x4C018}, {"inside", 0x4C020}}));

  GeneratedProgram empty;
  // The row without words leaves no region; the one with two words gives 2 * 4 = 8 bytes.
  empty.rows = {{{}, 0x5C000}, {{1, 2}, 0x5C100}};
  vez_package::Application generated;
  ASSERT_TRUE(add_generated_debug_map(generated, 5, 0x60000, empty));
  EXPECT_EQ(generated.debug_regions, (std::vector<vez_package::DebugRegion>{{"exchange row", 5, 0x5C100, 8}}));
}

}  // namespace
}  // namespace vez_codegen::package
