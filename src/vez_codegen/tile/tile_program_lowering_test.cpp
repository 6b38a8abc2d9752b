/*
 * Checks tile-program lowering on a small hand-built program with two scheduled tiles. One test
 * moves the table base and tile count to reach the acceptance limit and the errors; the other
 * compares the steps of a working tile, a nearly idle one and an unscheduled one. Both build the
 * lowering through the fixture, which owns the inputs and has to stay alive while the lowering is
 * used.
 */
#include "vez_codegen/tile/tile_program_lowering.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_codegen/kernel/kernel_test_support.hpp"

namespace vez_codegen::tile {
namespace {

using namespace kernel::testing;
using low::TileWork;

// Ends each row in the fixture; a row of this word alone is an idle row.
constexpr std::uint32_t kReturn = 0x43A00000;

// Two scheduled tiles: tile 0 runs a GeLU between exchange phase 0 and a checkpoint inside a
// repeat; tile 1 runs only the exchange.
struct Fixture {
  low::LowProgram low;
  place::Placement placement;
  kernel::KernelBuildPlan kernels;
  std::vector<exchange::PhysicalExchangePhase> phases;

  Fixture() {
    // The shards land at 0x60000 and 0x60100.
    for (std::uint32_t i = 0; i < 2; ++i) {
      low::LowShard shard;
      shard.tensor = mid::TensorType{graph::TensorShape{{128}}, row_major()};
      shard.extents = dense({128});
      shard.id = low::LowShardId{i};
      low.shards.push_back(std::move(shard));
      placement.addresses.set(low::LowShardId{i}, 0x60000 + 0x100 * i);
    }
    low.tile_count = 2;
    low.kernel_runs.push_back(
        run(TileKernelSpec::Gelu{}, operator_requirements({row_major()}, row_major()), {dense({128})}, dense({128})));
    // Two iterations around a checkpoint for operation 3. With no kernel in the body, an
    // unscheduled tile can reproduce the repeat whole.
    low.repeat_runs.push_back(
        low::RepeatRun{{}, {}, {}, low::TileWorkList{{TileWork::Checkpoint(0, graph::OperationId{3})}, 0}, {}, 2});
    low.tile_work = {
        low::TileWorkList{{TileWork::Exchange(low::ExchangePhaseId{0}), TileWork::Kernel(0), TileWork::Repeat(0)}, 0},
        low::TileWorkList{{TileWork::Exchange(low::ExchangePhaseId{0})}, 1},
    };
    // The plan is made from `low` as it stands, so the runs and work lists above have to be filled
    // first.
    kernels = *kernel::KernelBuildPlan::from_program(low);
    exchange::PhysicalExchangePhase phase;
    // Entry i of these vectors belongs to tile i. Tile 0 takes part with a three-word row; tile 1
    // has just the return word but a nonzero control word, so the two can be told apart in the
    // results.
    phase.participating = {true, false};
    phase.rows = {{0x11111111, 0x22222222, kReturn}, {kReturn}};
    phase.control_words = {0, 0x60040};
    phase.horizons = {10, 0};
    phase.activity = {{}, {}};
    phase.row_patches = {{}, {}};
    phase.phase = low::ExchangePhaseId{0};
    phases.push_back(std::move(phase));
  }

  std::expected<TileProgramLowering, TileLoweringError> lowering(std::uint32_t row_base, std::uint16_t tiles) const {
    return TileProgramLowering::new_(low, placement, kernels, phases, row_base, tiles);
  }
};

// Success becomes "ok", so an unexpected success shows up as a readable mismatch.
std::string error_text(const auto& result) {
  return result ? std::string("ok") : vez_base::to_display(result.error());
}

TEST(TileProgramLowering, TablesMustEndWithinExecutableMemory) {
  Fixture f;
  // Tile 0's table is the largest: its three-word row.
  EXPECT_EQ(f.lowering(0x80000 - 12, 2)->row_end(), 0x80000u);
  // 0x80000 - 8 is 0x7fff8, and 12 bytes more give 0x80004, four bytes past the limit.
  EXPECT_EQ(error_text(f.lowering(0x80000 - 8, 2)),
            "exchange rows occupy 0x7fff8..0x80004, beyond executable tile SRAM at 0x80000");
  EXPECT_EQ(error_text(f.lowering(0x586E0, 1)), "execution has 1 tiles, fewer than the 2 scheduled tiles");
  // 0xFFFFFFF8 + 12 does not fit in 32 bits, so overflow is reported rather than a wrapped end.
  EXPECT_EQ(error_text(f.lowering(0xFFFFFFF8, 2)), "tile-program address arithmetic overflowed");
}

TEST(TileProgramLowering, ScheduledAndUnscheduledTiles) {
  Fixture f;
  // Three execution tiles over two scheduled ones leave tile 2 without a work list.
  const auto lowering = f.lowering(0x586E0, 3);
  ASSERT_TRUE(lowering.has_value());
  const auto tile0 = lowering->lower_tile(0);
  ASSERT_TRUE(tile0.has_value());
  // Must be an ASSERT, since the lines below index into the steps.
  ASSERT_EQ(tile0->steps.size(), 3u);
  EXPECT_EQ(tile0->steps[0], TileStep(ExchangeStep{{0x11111111, 0x22222222, kReturn}, 0x586E0, {}, {}, {}, {}, 0, true}));
  EXPECT_EQ(std::get<TileStep::Compute>(tile0->steps[1]).symbol, "corvane_gelu_exact_f16");

  // The row starts at the same base as tile 0's, because every tile has its own table. The control
  // word comes through although the tile does not participate.
  EXPECT_EQ(lowering->lower_tile(1)->steps,
            (std::vector<TileStep>{ExchangeStep{{kReturn}, 0x586E0, {}, {}, {}, {}, 0x60040, false}}));

  // Tile 2 has no schedule: tile 0's exchange, repeat and checkpoint structure with idle rows.
  const TileStep checkpoint = TileStep::Checkpoint{{}, {}, 3, 0};
  // Tile 0's kernel step is dropped, which leaves two of its three steps, and the control word is
  // 0, unlike tile 1's.
  EXPECT_EQ(*lowering->lower_tile(2),
            (TileProgram{{ExchangeStep{{kReturn}, 0x586E0, {}, {}, {}, {}, 0, false},
                          TileStep::Repeat{{}, {checkpoint}, {}, {}, 2}},
                         2}));

  EXPECT_EQ(error_text(lowering->lower_tile(3)), "execution has 3 tiles, fewer than the 4 scheduled tiles");
  // The reported count stays at 65535, since one more would wrap to 0.
  EXPECT_EQ(error_text(lowering->lower_tile(0xFFFF)), "execution has 3 tiles, fewer than the 65535 scheduled tiles");
}

}  // namespace
}  // namespace vez_codegen::tile
