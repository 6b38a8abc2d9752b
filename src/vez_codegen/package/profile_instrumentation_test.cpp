#include "vez_codegen/package/profile_instrumentation.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_codegen/kernel/kernel_test_support.hpp"

namespace vez_codegen::package {
namespace {

using kernel::testing::dense;
using kernel::testing::extents;
using kernel::testing::operator_requirements;
using kernel::testing::row_major;
using kernel::testing::run;
using low::TileWork;
using low::WorkProvenance;
using low::WorkReason;
using mid::TileKernelSpec;
using vez_package::ProfileMetadata;
using vez_package::ProfileStepCategory;

constexpr std::uint32_t base = 0x5C000;

WorkProvenance provenance(std::uint32_t operation, std::optional<std::uint32_t> value, WorkReason reason) {
  return WorkProvenance{graph::OperationId{operation},
                        value ? std::optional(mid::MidValueId{*value}) : std::nullopt, reason};
}

// One execution tile (logical 0); logical tile 1 is inactive.
//   kernel runs: 0 GeLU of operation 3, 1 GeLU of operation 4, 2 GeLU of operation 4, 3 ReductionSum
//   local copies: 0 contiguous 64 bytes, 1 strided
//   exchange phase 0 of operation 2; repeat run 0 of operation 5
struct Fixture {
  low::LowProgram low;
  std::vector<exchange::PhysicalExchangePhase> phases;

  Fixture() {
    low.tile_count = 1;
    const auto gelu = [](WorkProvenance p) {
      auto r = run(TileKernelSpec::Gelu{}, operator_requirements({row_major()}, row_major()), {dense({128})},
                   extents({{100, 128}}));
      return low::KernelRun::new_(p, TileKernelSpec::Gelu{}, r.operands, r.output, r.metadata->requirements);
    };
    low.kernel_runs = {gelu(provenance(3, 7, WorkReason::OperatorKernel())),
                       gelu(provenance(4, 8, WorkReason::OperatorKernel())),
                       gelu(provenance(4, 8, WorkReason::OperatorKernel()))};
    auto sum = run(TileKernelSpec::ReductionSum{2}, operator_requirements({row_major(), row_major()}, row_major()),
                   {dense({8}), dense({8})}, dense({8}));
    sum.operands[1].views.push_back(low::ShardView{low::LowShardId{3}, dense({2, 3})});
    low.kernel_runs.push_back(low::KernelRun::new_(provenance(6, std::nullopt, WorkReason::OperatorInput(1)),
                                                   TileKernelSpec::ReductionSum{2}, sum.operands, sum.output,
                                                   sum.metadata->requirements));
    low.local_copies = {
        low::LocalCopy{{}, 0, {}, 0, 64, low::LocalCopyPattern::Contiguous{}},
        low::LocalCopy{{}, 0, {}, 0, 32, low::LocalCopyPattern::Strided{2, 16, 32, 48}},
    };
    low.exchange_phases = {low::ExchangePhase{low::ExchangePhaseId{0}, {},
                                              provenance(2, std::nullopt, WorkReason::LayoutRearrangement())}};
    low.repeat_runs.push_back(low::RepeatRun{.carried = {}, .invariants = {}, .iterated = {}, .body = {},
                                             .provenance = provenance(5, std::nullopt, WorkReason::Repeat()), .count = 2});
    exchange::PhysicalExchangePhase phase;
    phase.phase = low::ExchangePhaseId{0};
    phase.activity = {{{10, 30, exchange::ExchangeRole::Receiver}}, {}};
    phase.horizon = 123;
    phases.push_back(phase);
  }

  void work(std::vector<TileWork> items) { low.tile_work = {low::TileWorkList{std::move(items), 0}}; }

  // One program step per work item, of the kind the work lowers to.
  TileProgram program_for(const low::TileWorkList& list, bool participating = true) const {
    TileProgram program;
    for (const TileWork& item : list.work) {
      switch (item.kind()) {
        case TileWork::Kind::Exchange: {
          ExchangeStep step;
          step.participating = participating;
          program.steps.emplace_back(step);
          break;
        }
        case TileWork::Kind::LocalCopy:
        case TileWork::Kind::Kernel:
          program.steps.emplace_back(TileStep::Compute{.symbol = vez_base::format("routine{}", program.steps.size())});
          break;
        case TileWork::Kind::Repeat:
          program.steps.emplace_back(TileStep::Repeat{});
          break;
        case TileWork::Kind::Checkpoint:
          program.steps.emplace_back(TileStep::Checkpoint{});
          break;
      }
    }
    return program;
  }

  std::expected<vez_package::TileProfilePlan, PackageBuildError> instrument(std::uint16_t logical, TileProgram& program,
                                                                            std::uint32_t sample_base = base) const {
    return instrument_profile(low, phases, logical, 40 + logical, program, sample_base);
  }
};

std::optional<std::uint32_t> start_of(const TileStep& step) {
  return std::visit([](const auto& s) { return s.start_sample; }, static_cast<const TileStep::variant&>(step));
}
std::optional<std::uint32_t> end_of(const TileStep& step) {
  return std::visit([](const auto& s) { return s.end_sample; }, static_cast<const TileStep::variant&>(step));
}

std::vector<ProfileMetadata> metadata(std::vector<std::pair<std::string, std::string>> pairs) {
  std::vector<ProfileMetadata> out;
  for (auto& [key, value] : pairs) out.push_back({key, value});
  return out;
}

TEST(ProfileInstrumentation, AdjacentCopiesMergeAndAreNamedAfterTheKernelTheyFeed) {
  Fixture f;
  f.work({TileWork::LocalCopy(0), TileWork::LocalCopy(1), TileWork::LocalCopy(0), TileWork::Kernel(0)});
  TileProgram program = f.program_for(f.low.tile_work[0]);
  const auto plan = f.instrument(0, program);
  ASSERT_TRUE(plan) << vez_base::to_display(plan.error());
  EXPECT_EQ(plan->tile, 40u);
  ASSERT_EQ(plan->steps.size(), 2u);
  const auto& copies = plan->steps[0];
  EXPECT_EQ(copies.index, 0u);
  EXPECT_EQ(copies.name, "operation.3");
  EXPECT_EQ(copies.kind, "routine0");
  EXPECT_EQ(copies.source, 0u);
  EXPECT_EQ(copies.category, ProfileStepCategory::work);
  EXPECT_EQ(copies.metadata, metadata({{"reason", "LocalCopy"},
                                       {"value", "7"},
                                       {"bytes", "64"},
                                       {"pattern", "Contiguous"},
                                       {"invocations", "3"}}));
  const auto& kernel = plan->steps[1];
  EXPECT_EQ(kernel.index, 1u);
  EXPECT_EQ(kernel.source, 3u);
  EXPECT_EQ(kernel.kind, "routine3");
  EXPECT_EQ(kernel.metadata, metadata({{"reason", "OperatorKernel"},
                                       {"value", "7"},
                                       {"kernelSpec", "Planned(Gelu)"},
                                       {"outputElements", "100"},
                                       {"input0Elements", "128"},
                                       {"invocations", "1"}}));
  // Only the first program step of each profile step samples before it; the last samples after.
  std::vector<std::optional<std::uint32_t>> starts;
  for (const TileStep& step : program.steps) starts.push_back(start_of(step));
  EXPECT_EQ(starts, (std::vector<std::optional<std::uint32_t>>{base, std::nullopt, std::nullopt, base + 4}));
  EXPECT_EQ(end_of(program.steps[3]), base + 8);
  EXPECT_EQ(end_of(program.steps[0]), std::nullopt);
}

TEST(ProfileInstrumentation, KernelRunsMergeOnlyWithEqualSpecAndProvenance) {
  Fixture f;
  f.work({TileWork::Kernel(0), TileWork::Kernel(1), TileWork::Kernel(2), TileWork::Kernel(3)});
  TileProgram program = f.program_for(f.low.tile_work[0]);
  const auto plan = f.instrument(0, program);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->steps.size(), 3u);
  EXPECT_EQ(plan->steps[0].name, "operation.3");
  EXPECT_EQ(plan->steps[1].name, "operation.4");
  EXPECT_EQ(plan->steps[1].metadata.back(), (ProfileMetadata{"invocations", "2"}));
  EXPECT_EQ(plan->steps[2].source, 3u);
  EXPECT_EQ(plan->steps[2].metadata,
            metadata({{"reason", "OperatorInput { input: 1 }"},
                      {"kernelSpec", "Planned(ReductionSum { inputs: 2 })"},
                      {"outputElements", "8"},
                      {"input0Elements", "8"},
                      {"input1Elements", "14"},
                      {"invocations", "1"}}));
  EXPECT_EQ(profile_step_count(f.low, f.low.tile_work[0]), 3u);
}

TEST(ProfileInstrumentation, ExchangeCheckpointRepeatAndTrailingCopySteps) {
  Fixture f;
  f.work({TileWork::Exchange(low::ExchangePhaseId{0}), TileWork::Checkpoint(1, graph::OperationId{9}),
          TileWork::Repeat(0), TileWork::LocalCopy(1)});
  TileProgram program = f.program_for(f.low.tile_work[0]);
  const auto plan = f.instrument(0, program);
  ASSERT_TRUE(plan) << vez_base::to_display(plan.error());
  ASSERT_EQ(plan->steps.size(), 4u);
  const auto& exchange = plan->steps[0];
  EXPECT_EQ(exchange.name, "operation.2");
  EXPECT_EQ(exchange.kind, "exchange");
  EXPECT_EQ(exchange.source, 0x80000000u);
  EXPECT_EQ(exchange.category, ProfileStepCategory::exchange);
  EXPECT_EQ(exchange.phase_cycles, 123u);
  EXPECT_EQ(exchange.exchange_activity,
            (std::vector<vez_package::ProfileExchangeActivity>{{vez_package::ExchangeActivityRole::receive, 10, 30}}));
  EXPECT_EQ(exchange.metadata, metadata({{"reason", "LayoutRearrangement"}, {"invocations", "1"}}));
  const auto& checkpoint = plan->steps[1];
  EXPECT_EQ(checkpoint.name, "operation.9");
  EXPECT_EQ(checkpoint.kind, "diagnostic-checkpoint");
  EXPECT_EQ(checkpoint.category, ProfileStepCategory::sync);
  EXPECT_EQ(checkpoint.metadata, metadata({{"invocations", "1"}}));
  const auto& repeat = plan->steps[2];
  EXPECT_EQ(repeat.kind, "repeat");
  EXPECT_EQ(repeat.source, 2u);
  EXPECT_EQ(repeat.category, ProfileStepCategory::work);
  const auto& copy = plan->steps[3];
  EXPECT_EQ(copy.name, "");
  EXPECT_EQ(copy.metadata, metadata({{"reason", "LocalCopy"},
                                     {"bytes", "32"},
                                     {"pattern", "Strided { rows: 2, row_bytes: 16, source_stride: 32, destination_stride: 48 }"},
                                     {"invocations", "1"}}));

  // A tile that does not take part only waits at the barrier.
  TileProgram waiting = f.program_for(f.low.tile_work[0], false);
  const auto barrier = f.instrument(0, waiting);
  ASSERT_TRUE(barrier);
  EXPECT_EQ(barrier->steps[0].kind, "sync");
  EXPECT_EQ(barrier->steps[0].category, ProfileStepCategory::sync);
  EXPECT_EQ(barrier->steps[0].phase_cycles, 0u);
  EXPECT_TRUE(barrier->steps[0].exchange_activity.empty());
  EXPECT_EQ(barrier->steps[0].metadata.front(), (ProfileMetadata{"reason", "ExchangeBarrier"}));
}

TEST(ProfileInstrumentation, InactiveTilesProfileOnlyWhatTheyWaitFor) {
  Fixture f;
  f.work({TileWork::Kernel(0), TileWork::Exchange(low::ExchangePhaseId{0}), TileWork::LocalCopy(0),
          TileWork::Checkpoint(0, graph::OperationId{9}), TileWork::Repeat(0)});
  const low::TileWorkList idle = inactive_profile_work(f.low);
  ASSERT_EQ(idle.work.size(), 3u);
  TileProgram program = f.program_for(idle);
  const auto plan = f.instrument(1, program);
  ASSERT_TRUE(plan) << vez_base::to_display(plan.error());
  EXPECT_EQ(plan->tile, 41u);
  ASSERT_EQ(plan->steps.size(), 3u);
  EXPECT_EQ(plan->steps[0].kind, "idle");
  EXPECT_EQ(plan->steps[0].source, 0x80000000u);
  EXPECT_EQ(plan->steps[0].category, ProfileStepCategory::idle);
  EXPECT_EQ(plan->steps[0].metadata, metadata({{"reason", "InactiveTile"}}));
  EXPECT_EQ(plan->steps[1].kind, "diagnostic-checkpoint");
  EXPECT_EQ(plan->steps[1].category, ProfileStepCategory::idle);
  EXPECT_TRUE(plan->steps[1].metadata.empty());
  EXPECT_EQ(plan->steps[2].source, 2u);
  EXPECT_EQ(plan->steps[2].name, "operation.5");
  EXPECT_EQ(end_of(program.steps[2]), base + 12);
}

TEST(ProfileInstrumentation, EmptyWorkGetsAnEmptyPlanAndNoSamples) {
  Fixture f;
  f.work({});
  TileProgram program;
  const auto plan = f.instrument(0, program);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->steps.empty());
  EXPECT_EQ(profile_step_count(f.low, f.low.tile_work[0]), 0u);
}

TEST(ProfileInstrumentation, FailuresCarryTheirExactMessages) {
  Fixture f;
  f.work({TileWork::Exchange(low::ExchangePhaseId{0}), TileWork::Kernel(0)});
  const auto failure = [&](std::uint16_t logical, TileProgram program, std::uint32_t sample_base = base) {
    const auto plan = f.instrument(logical, program, sample_base);
    return plan ? "ok" : vez_base::to_display(plan.error());
  };
  const TileProgram fine = f.program_for(f.low.tile_work[0]);
  TileProgram short_program = fine;
  short_program.steps.pop_back();
  TileProgram swapped = fine;
  std::swap(swapped.steps[0], swapped.steps[1]);
  const TileProgram idle = f.program_for(inactive_profile_work(f.low));
  TileProgram idle_compute;
  idle_compute.steps.emplace_back(TileStep::Compute{});

  EXPECT_EQ(failure(0, short_program), "invalid package build: tile profile work does not match finalized steps");
  EXPECT_EQ(failure(0, swapped), "invalid package build: tile profile work kind does not match finalized step");
  EXPECT_EQ(failure(1, fine), "invalid package build: inactive tile profile does not match finalized steps");
  EXPECT_EQ(failure(1, idle_compute), "invalid package build: inactive tile contains executable work");
  EXPECT_EQ(failure(0, fine, 0xFFFFFFFC), "invalid package build: profile address overflow");
  EXPECT_EQ(failure(1, idle), "ok");

  f.phases[0].activity.pop_back();
  f.phases[0].activity.pop_back();
  EXPECT_EQ(failure(0, fine), "invalid package build: profile exchange tile is missing");
  f.phases.clear();
  EXPECT_EQ(failure(0, fine), "invalid package build: profile exchange phase is missing");
}

TEST(ProfileBindings, SlotsOfProfiledTilesLieBackToBackInPhysicalOrder) {
  Fixture f;
  f.low.tile_count = 2;
  f.low.tile_work = {low::TileWorkList{{TileWork::Kernel(0), TileWork::Exchange(low::ExchangePhaseId{0})}, 0},
                     low::TileWorkList{{}, 1}};
  // Physical 0 runs logical 2 (inactive: one exchange), physical 1 logical 1 (no work), physical 2 logical 0.
  const std::vector<std::uint16_t> tiles{2, 1, 0};
  const auto cycles = profile_binding(f.low, tiles, base);
  ASSERT_TRUE(cycles);
  EXPECT_EQ(cycles->name, "profile.cycles");
  EXPECT_EQ(cycles->dtype, "u32");
  EXPECT_EQ(cycles->shape, (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(cycles->slices, (std::vector<vez_package::RegionSlice>{{.tile = 0, .address = base, .offset = 0, .size = 8},
                                                                   {.tile = 2, .address = base, .offset = 8, .size = 12}}));

  const auto topology = *vez_exchange::Topology::new_({7, 3, 5});
  const auto start = cycle_binding("profile.start-cycle", profile_start_cycle_address, 2, topology);
  EXPECT_EQ(start.shape, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(start.slices,
            (std::vector<vez_package::RegionSlice>{{.tile = 7, .address = 0x58004, .offset = 0, .size = 4},
                                                   {.tile = 3, .address = 0x58004, .offset = 4, .size = 4}}));
}

}  // namespace
}  // namespace vez_codegen::package
