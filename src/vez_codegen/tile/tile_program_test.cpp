/*
 * Checks the wording of tile lowering errors and the value semantics of a tile program: copying,
 * comparison and debug printing. One test walks a table that pairs each error with its exact text.
 * The other copies a program that holds a nested step, changes only the copy, and then prints the
 * original.
 */
#include "vez_codegen/tile/tile_program.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_codegen/tile/tile_lowering_error.hpp"

namespace vez_codegen {
namespace {

TEST(TileLoweringError, Messages) {
  using E = tile::TileLoweringError;
  struct Case {
    E error;
    const char* text;
  };
  // MissingExecutionTiles takes the scheduled count first, though its text names the execution's
  // count first: {1472, 1024} prints 1024, then 1472.
  const Case cases[] = {
      {E::UnknownExchange{}, "tile schedule refers to an unknown exchange phase"},
      {E::MissingExchangeRow{7}, "exchange phase has no row for tile 7"},
      {E::NestedRepeat{}, "nested finalized repeats are not yet supported"},
      {E::Overflow{}, "tile-program address arithmetic overflowed"},
      {E::InvalidRepeat{}, "repeat iterated input has no placed first block"},
      {E::MissingExecutionTiles{1472, 1024}, "execution has 1024 tiles, fewer than the 1472 scheduled tiles"},
      {E::ExchangeCodeMemory{0x586E0, 0x80010, 0x80000},
       "exchange rows occupy 0x586e0..0x80010, beyond executable tile SRAM at 0x80000"},
      {E::InvalidLocalCopy{3, {12}, 8, {40}, 0, 3},
       "tile 3 local copy LowShardId(12)+8 -> LowShardId(40)+0 has invalid addresses or byte count 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(vez_base::to_display(c.error), c.text);
}

TEST(TileProgram, RecursiveStepsCompareAndPrint) {
  TileStep::Repeat repeat{.pointers = {{0x60000, 64}}, .body = {TileStep::Checkpoint{.operation = 4}}, .count = 2};
  TileProgram a{.steps = {repeat}, .tile = 5};
  TileProgram b = a;
  EXPECT_EQ(a, b);
  // The change sits in the body of the nested repeat, so a comparison that stopped at the outer
  // step would miss it.
  std::get<TileStep::Repeat>(b.steps[0]).body.push_back(TileStep::Checkpoint{.breakpoint = 1});
  EXPECT_NE(a, b);
  // Addresses print in decimal, so 0x60000 appears as 393216. The body still lists one checkpoint,
  // which shows that the push into `b` did not reach `a`.
  EXPECT_EQ(vez_base::to_debug(a),
            "TileProgram { steps: [Repeat { pointers: [RepeatPointer { start: 393216, stride: 64 }], body: "
            "[Checkpoint { start_sample: None, end_sample: None, operation: 4, breakpoint: 0 }], start_sample: None, "
            "end_sample: None, count: 2 }], tile: 5 }");
}

}  // namespace
}  // namespace vez_codegen
