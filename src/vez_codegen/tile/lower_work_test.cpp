/*
 * Checks the lowering of work lists by comparing results with expected steps, mostly as printed
 * text. The first test covers the choice of copy routine on its own. The others start from
 * `Fixture`, a small program with placed shards, one kernel run and one exchange; they add copies
 * and repeats to it and then lower a list. `Fixture::lower` gives either the printed steps or the
 * error message, so successes and failures are compared in the same way. The last test calls the
 * lowering for inactive tiles directly.
 */
#include "vez_codegen/tile/lower_work.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_codegen/kernel/kernel_test_support.hpp"

namespace vez_codegen::tile {
namespace {

using namespace kernel::testing;
using low::LowShardId;
using low::TileWork;

// The contiguous sizes sit around the rules' limits: 48 is the smallest size for the 8-byte
// routine, 40 is too short for it and 52 is not a multiple of eight. The strided cases that give
// None break one rule at a time: a single row, a row of 12 bytes, a total of 60 instead of 64, and
// a product that overflows 32 bits.
TEST(LocalCopyCall, RoutinesByPatternAndSize) {
  const auto contiguous = [](std::uint32_t bytes) {
    return low::LocalCopy{LowShardId{0}, 0, LowShardId{1}, 0, bytes, low::LocalCopyPattern::Contiguous{}};
  };
  const auto strided = [](std::uint32_t rows, std::uint32_t row_bytes, std::uint32_t bytes) {
    // The strides are fixed at 64 and 32, different values, so swapping source and destination
    // would change the expected scalars.
    return low::LocalCopy{LowShardId{0}, 0, LowShardId{1}, 0, bytes,
                          low::LocalCopyPattern::Strided{rows, row_bytes, 64, 32}};
  };
  const struct {
    low::LocalCopy copy;
    std::string expected;
  } cases[] = {
      {contiguous(2), "Some(CopyCall(\"corvane_static_copy_u16\", [1]))"},
      {contiguous(6), "Some(CopyCall(\"corvane_static_copy_u16\", [3]))"},
      {contiguous(4), "Some(CopyCall(\"corvane_static_copy_u32\", [1]))"},
      {contiguous(40), "Some(CopyCall(\"corvane_static_copy_u32\", [10]))"},
      {contiguous(52), "Some(CopyCall(\"corvane_static_copy_u32\", [13]))"},
      {contiguous(48), "Some(CopyCall(\"corvane_copy_u64\", [1, 0]))"},
      {contiguous(56), "Some(CopyCall(\"corvane_copy_u64\", [1, 1]))"},
      {contiguous(0), "None"},
      {contiguous(3), "None"},
      {strided(4, 16, 64), "Some(CopyCall(\"corvane_copy_strided_u64\", [2, 4, 64, 32]))"},
      {strided(1, 16, 16), "None"},
      {strided(4, 12, 48), "None"},
      {strided(4, 16, 60), "None"},
      {strided(0x10000, 0x10000, 0), "None"},
  };
  for (const auto& c : cases) {
    const auto call = local_copy_call(c.copy);
    std::string text = "None";
    // A present result is wrapped as Some(...), so that it can be compared with the plain None of
    // the table.
    if (call) text = vez_base::format("Some(CopyCall({:?}, {:?}))", call->routine, call->scalars);
    EXPECT_EQ(text, c.expected) << vez_base::to_debug(c.copy);
  }
}

// Tile 0 of a two-tile program: shards 0..9 of 256 bytes (F16 [128]) on tile 0, 10 on tile 1.
struct Fixture {
  // `lower` passes these members by reference, so a test can change them after construction and
  // the next call sees the change.
  low::LowProgram low;
  place::ShardAddresses placement;
  kernel::KernelBuildPlan kernels;
  PhasesById phases_by_id;
  PlacedRows placed_rows;

  Fixture() {
    for (std::uint32_t i = 0; i < 11; ++i) {
      low::LowShard shard;
      shard.tensor = mid::TensorType{graph::TensorShape{{128}}, row_major()};
      shard.extents = dense({128});
      shard.id = LowShardId{i};
      shard.tile = i == 10 ? 1 : 0;
      low.shards.push_back(std::move(shard));
    }
    low.tile_count = 2;
    // The program's own lists stay empty; the tests hand their list to the lowering separately.
    low.tile_work = {low::TileWorkList{{}, 0}, low::TileWorkList{{}, 1}};
    // Shards 0..3 are the per-iteration blocks of an iterated input, 0x100 bytes apart.
    for (std::uint32_t i = 0; i < 9; ++i) placement.set(LowShardId{i}, 0x60000 + 0x100 * i);
    // The loop above stops at shard 8, so shard 9 exists without an address. The error tests
    // depend on that gap.
    placement.set(LowShardId{10}, 0x70000);
    low.kernel_runs.push_back(run(TileKernelSpec::Gelu{}, operator_requirements({row_major()}, row_major()),
                                  {dense({128})}, dense({128})));
    // GeLU from shard 5 (the body argument) into shard 6.
    low.kernel_runs[0].operands[0].views[0].shard = LowShardId{5};
    low.kernel_runs[0].output.shard = LowShardId{6};
    // Built after the kernel run is added and wired, since the plan is derived from the program as
    // it stands at this point.
    kernels = *kernel::KernelBuildPlan::from_program(low);
    // A null phase is enough: the lowering asks just whether the id is present and does not read
    // the phase.
    phases_by_id[low::ExchangePhaseId{0}] = nullptr;
    // The patch has three values to match the count of three that `repeat` sets; another count
    // makes the lowering fail.
    placed_rows[low::ExchangePhaseId{0}] =
        PlacedExchange{{0x12345678, 0x43A00000}, 0x58700, std::nullopt, {ExchangePatch{{1, 2, 3}, 0x58710, 0}}, 0, true};
  }

  // By default shards 0 to 2, placed 0x100 apart, feed body argument 5. Tests vary the stride or
  // the sources to break that agreement, while the count stays 3 unless it is changed afterwards.
  low::RepeatRun repeat(std::vector<TileWork> body, std::uint32_t stride = 0x100,
                        std::vector<LowShardId> sources = {LowShardId{0}, LowShardId{1}, LowShardId{2}}) {
    return low::RepeatRun{{}, {}, {low::RepeatIterated{std::move(sources), LowShardId{5}, stride, 8}},
                          low::TileWorkList{std::move(body), 0}, {}, 3};
  }

  std::string lower(std::vector<TileWork> work) {
    const low::TileWorkList list{std::move(work), 0};
    const WorkLowering context{low, placement, kernels, phases_by_id, placed_rows};
    // Starts outside a repeat with no bindings, so pointer addresses in the result can come just
    // from a repeat in the list.
    const auto steps = lower_work(context, list, {}, false);
    return steps ? vez_base::to_debug(*steps) : vez_base::to_display(steps.error());
  }
};

// Prints the expected step with the same formatter as the result, so a test states addresses and
// scalars without depending on the text layout.
std::string copy_step(std::string_view routine, TileAddress source, std::vector<std::uint32_t> scalars,
                      TileAddress destination) {
  return vez_base::to_debug(TileStep(TileStep::Compute{std::string(routine), {source}, std::move(scalars), {}, {},
                                                       destination}));
}

// Shard 5 has a fixed address, 0x60500, yet every use of it in the body must appear as slot 0.
// Shards 7 and 8 are not iterated and keep 0x60700 and 0x60800. The copies' own offsets are added
// in both cases: 64 on the slot, and 4 to give 0x60804.
TEST(LowerWork, RepeatBodyAddressesIteratedArgumentsThroughItsSlot) {
  Fixture f;
  // Copies into and out of the body argument (shard 5) and one between fixed shards.
  f.low.local_copies = {
      low::LocalCopy{LowShardId{5}, 8, LowShardId{7}, 0, 16, low::LocalCopyPattern::Contiguous{}},
      low::LocalCopy{LowShardId{8}, 0, LowShardId{5}, 64, 6, low::LocalCopyPattern::Contiguous{}},
      low::LocalCopy{LowShardId{7}, 0, LowShardId{8}, 4, 4, low::LocalCopyPattern::Contiguous{}},
  };
  // One item of each kind allowed in a body, in an order that the expected steps must repeat.
  f.low.repeat_runs = {f.repeat({TileWork::Exchange(low::ExchangePhaseId{0}), TileWork::LocalCopy(0),
                                 TileWork::LocalCopy(1), TileWork::LocalCopy(2), TileWork::Kernel(0),
                                 TileWork::Checkpoint(1, graph::OperationId{4})})};
  ASSERT_EQ(f.low.repeat_runs[0].iteration_stride(LowShardId{5}), 0x100u);

  // Inside the body the exchange keeps its three patch values, one for each iteration.
  const std::string exchange_inside = vez_base::to_debug(TileStep(ExchangeStep{
      {0x12345678, 0x43A00000}, 0x58700, std::nullopt, {ExchangePatch{{1, 2, 3}, 0x58710, 0}}, {}, {}, 0, true}));
  const std::string body =
      "[" + exchange_inside + ", " +
      copy_step("corvane_static_copy_u32", TileAddress::Pointer{0, 8}, {4}, TileAddress::Absolute{0x60700}) + ", " +
      copy_step("corvane_static_copy_u16", TileAddress::Absolute{0x60800}, {3}, TileAddress::Pointer{0, 64}) + ", " +
      copy_step("corvane_static_copy_u32", TileAddress::Absolute{0x60700}, {1}, TileAddress::Absolute{0x60804}) +
      ", " +
      vez_base::to_debug(TileStep(TileStep::Compute{
          "corvane_gelu_exact_f16", {TileAddress::Pointer{0, 0}}, {128}, {}, {}, TileAddress::Absolute{0x60600}})) +
      ", " + vez_base::to_debug(TileStep(TileStep::Checkpoint{{}, {}, 4, 1})) + "]";
  // The slot starts at the address of shard 0, the first source, and not at that of the body
  // argument.
  const std::string repeat =
      vez_base::format("Repeat {{ pointers: [RepeatPointer {{ start: {}, stride: 256 }}], body: {}, start_sample: None, "
                       "end_sample: None, count: 3 }}",
                       0x60000, body);

  // Outside the repeat the same exchange drops its patches.
  const std::string exchange_outside = vez_base::to_debug(
      TileStep(ExchangeStep{{0x12345678, 0x43A00000}, 0x58700, std::nullopt, {}, {}, {}, 0, true}));
  // The same phase is used before and within the repeat, which shows that dropping the patches
  // depends on the place in the list and leaves the placed row intact.
  EXPECT_EQ(f.lower({TileWork::Exchange(low::ExchangePhaseId{0}), TileWork::Repeat(0)}),
            "[" + exchange_outside + ", " + repeat + "]");
}

TEST(LowerWork, Errors) {
  Fixture f;
  // The first two copies involve unplaced shard 9. The second also has an uncopyable size and
  // names tile 1, where its source shard 10 lives. The third has good addresses but three bytes,
  // which no routine copies. The fourth overflows when its offset is added to 0x60700.
  f.low.local_copies = {
      low::LocalCopy{LowShardId{9}, 8, LowShardId{7}, 0, 16, low::LocalCopyPattern::Contiguous{}},
      low::LocalCopy{LowShardId{10}, 0, LowShardId{9}, 0, 3, low::LocalCopyPattern::Contiguous{}},
      low::LocalCopy{LowShardId{7}, 8, LowShardId{8}, 0, 3, low::LocalCopyPattern::Contiguous{}},
      low::LocalCopy{LowShardId{7}, 0xFFFFFFFF, LowShardId{8}, 0, 4, low::LocalCopyPattern::Contiguous{}},
  };
  // Entry 0 contains entry 1, a nested repeat. Entry 2 expects its second block at 0x60101 but
  // finds it at 0x60100. Entry 3 has one source, so just the rule that the stride be a multiple of
  // four can reject it. Entries 4 and 5 have no sources and an unplaced first source. Entry 6 has
  // valid pointers and fails on its exchange patch.
  f.low.repeat_runs = {
      f.repeat({TileWork::Repeat(1)}),
      f.repeat({}),
      f.repeat({}, 0x101),
      f.repeat({}, 6, {LowShardId{0}}),
      f.repeat({}, 0x100, {}),
      f.repeat({}, 0x100, {LowShardId{9}}),
      f.repeat({TileWork::Exchange(low::ExchangePhaseId{0})}, 0x100, {LowShardId{0}, LowShardId{1}}),
  };
  // The helper sets a count of three, which would match the patch; two makes them disagree.
  f.low.repeat_runs[6].count = 2;
  // The different ways for a repeat to be invalid share one error, so this text also appears for a
  // bad stride or a wrong number of patch values.
  const std::string bad_repeat = "repeat iterated input has no placed first block";
  const struct {
    TileWork work;
    std::string expected;
  } cases[] = {
      {TileWork::LocalCopy(0), "tile 0 local copy LowShardId(9)+8 -> LowShardId(7)+0 has invalid addresses or byte count 16"},
      {TileWork::LocalCopy(1), "tile 1 local copy LowShardId(10)+0 -> LowShardId(9)+0 has invalid addresses or byte count 3"},
      {TileWork::LocalCopy(2), "tile 0 local copy LowShardId(7)+8 -> LowShardId(8)+0 has invalid addresses or byte count 3"},
      {TileWork::LocalCopy(3),
       "tile 0 local copy LowShardId(7)+4294967295 -> LowShardId(8)+0 has invalid addresses or byte count 4"},
      {TileWork::Repeat(0), "nested finalized repeats are not yet supported"},
      {TileWork::Repeat(2), bad_repeat},
      {TileWork::Repeat(3), bad_repeat},
      {TileWork::Repeat(4), bad_repeat},
      {TileWork::Repeat(5), bad_repeat},
      // The placed row carries three values for a two-iteration repeat.
      {TileWork::Repeat(6), bad_repeat},
      {TileWork::Exchange(low::ExchangePhaseId{1}), "tile schedule refers to an unknown exchange phase"},
  };
  // Each case is lowered alone, because the first error ends a list and would hide those after it.
  for (const auto& c : cases) EXPECT_EQ(f.lower({c.work}), c.expected) << vez_base::to_debug(c.work);

  // A kernel error passes through unchanged.
  f.low.kernel_runs[0].output.shard = LowShardId{9};
  // The plan was built while the output was still shard 6, so the missing address is found when
  // the run is materialized against the placement.
  EXPECT_EQ(f.lower({TileWork::Kernel(0)}), "shard 9 has no assigned address");
}

// A tile without a schedule must still go through the exchanges, repeats and checkpoints. The
// kernel and the copy vanish at the top level and in the body alike.
TEST(LowerWork, InactiveTilesKeepTheSkeleton) {
  Fixture f;
  f.low.local_copies = {low::LocalCopy{LowShardId{7}, 0, LowShardId{8}, 0, 4, low::LocalCopyPattern::Contiguous{}}};
  f.low.repeat_runs = {f.repeat({TileWork::LocalCopy(0), TileWork::Exchange(low::ExchangePhaseId{0}),
                                 TileWork::Kernel(0), TileWork::Checkpoint(0, graph::OperationId{2})})};
  const low::TileWorkList list{{TileWork::Kernel(0), TileWork::Exchange(low::ExchangePhaseId{0}), TileWork::Repeat(0)},
                               0};
  // The inactive tile brings its own placed row, so the expected exchange shows this program and
  // not the fixture's row for the same phase.
  const PlacedRows idle{{low::ExchangePhaseId{0}, PlacedExchange{{0x43A00000}, 0x58700, {}, {}, 0, false}}};
  const auto steps = lower_inactive_work(f.low, list, idle);
  ASSERT_TRUE(steps.has_value());
  const TileStep exchange = ExchangeStep{{0x43A00000}, 0x58700, {}, {}, {}, {}, 0, false};
  // The repeat run has an iterated input, but the step has no pointers; its count of three and the
  // order of the remaining steps are kept.
  EXPECT_EQ(*steps, (std::vector<TileStep>{
                        exchange,
                        TileStep::Repeat{{}, {exchange, TileStep::Checkpoint{{}, {}, 2, 0}}, {}, {}, 3},
                    }));
}

}  // namespace
}  // namespace vez_codegen::tile
