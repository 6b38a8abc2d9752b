#include "vez_codegen/package/replanning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

namespace vez_codegen::package {
namespace {

using Kind = MemoryShortfall::Kind;

// The canonical MLP benchmark's first plan: its streamed conversion's row tables came out at
// 177,632 bytes against an estimate of 50,168, so the next plan converts whole tensors.
TEST(Replanning, RowsBeyondTheEstimateFirstStopStreamedConversions) {
  const mid::PipelineConfig planning = mid::PipelineConfig::new_(1472);
  const MemoryShortfall lacked{Kind::Support, 14'624 + 177'632, 177'632, 0, {}};
  const auto next = replanned_for_memory(planning, lacked, 50'168);
  ASSERT_TRUE(next);
  mid::PipelineConfig expected = planning;
  expected.conversion_streaming = 0;
  EXPECT_EQ(*next, expected);
  // Then the rows count as measured, and the reservation holds the rest of the support.
  const auto after = replanned_for_memory(expected, {Kind::Support, 14'624 + 96'900 + 16'384, 96'900, 0, {}}, 50'248);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->exchange_row_percent, 193u);
  EXPECT_EQ(after->standard_reservation, 49'152u);
}

// The support beside the rows stays whatever the next plan streams, so the plan that stops
// streaming leaves room for it; where it alone outgrows the standard window, no plan is tried again.
TEST(Replanning, TheSupportBesideTheRowsReachesThePlanThatStopsStreaming) {
  const mid::PipelineConfig planning = mid::PipelineConfig::new_(768);
  const auto next = replanned_for_memory(planning, {Kind::Support, 160'000, 60'000, 0, {}}, 20'000);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->conversion_streaming, 0u);
  EXPECT_EQ(next->standard_reservation, 100'352u);
  // Tile programs and the rest of the support of 164,900 bytes beside 40,000 bytes of rows.
  EXPECT_FALSE(replanned_for_memory(planning, {Kind::Support, 204'900, 40'000, 0, {}}, 20'000));
}

// Whatever was measured, a new plan gets settings it has not had, a reservation that never shrinks
// and stays inside the standard window; a failure not for room gets none.
TEST(Replanning, EveryNewPlanDiffersAndTheReservationOnlyGrows) {
  std::mt19937_64 random(2426);
  for (int round = 0; round < 2000; ++round) {
    mid::PipelineConfig planning = mid::PipelineConfig::new_(64 * (1 + random() % 23));
    planning.standard_reservation = 16'384 * (1 + random() % 9);
    planning.conversion_streaming = static_cast<std::uint8_t>(random() % 3);
    planning.exchange_row_percent = 100 + random() % 200;
    const MemoryShortfall lacked{static_cast<Kind>(random() % 3), random() % 300'000, random() % 200'000,
                                 random() % 300'000, {}};
    const std::uint64_t estimate = random() % 100'000;
    const auto next = replanned_for_memory(planning, lacked, estimate);
    if (lacked.kind == Kind::None) {
      EXPECT_FALSE(next) << round;
      continue;
    }
    if (!next) continue;
    EXPECT_NE(*next, planning) << round;
    EXPECT_GE(next->standard_reservation, planning.standard_reservation) << round;
    EXPECT_LT(next->standard_reservation, 162'080u) << round;
    EXPECT_GE(next->exchange_row_percent, planning.exchange_row_percent) << round;
    if (lacked.kind == Kind::Tensors) {
      const std::uint64_t step = (std::max<std::uint64_t>(lacked.tensor_bytes, 1) + 16'383) / 16'384 * 16'384;
      EXPECT_EQ(next->standard_reservation,
                std::min<std::uint64_t>(planning.standard_reservation + step, 162'080 - 16'384))
          << round;
    }
  }
}

// A plan whose tile code filled the standard window: the next keeps the build's own settings and
// holds its tensors to what that support leaves of the tile, within the budget it was given.
TEST(Replanning, APlanBesideTheSupportHoldsItsTensorsToWhatTheSupportLeaves) {
  struct Case {
    const char* name;
    std::uint64_t reservation;
    std::uint64_t budget;
    std::uint64_t support;
    std::optional<std::uint64_t> next_budget;
  };
  const Case cases[] = {
      {"the window filled at the default budget", 49'152, 588'064, 162'080, 588'064 - 112'928},
      {"support beyond the window, as a request that did not fit", 49'152, 588'064, 172'492, 588'064 - 123'340},
      {"a configured budget is lowered from itself", 65'536, 400'000, 100'000, 400'000 - 34'464},
      {"a budget above the tile's counts as the tile's", 49'152, 900'000, 150'000, 588'064 - 100'848},
      {"support that the reservation held", 49'152, 588'064, 49'152, std::nullopt},
      {"support that leaves the tensors nothing", 16'384, 100'000, 116'384, std::nullopt},
  };
  for (const Case& c : cases) {
    mid::PipelineConfig first = mid::PipelineConfig::new_(256);
    first.standard_reservation = c.reservation;
    first.tile_memory_budget = c.budget;
    const auto next = planned_beside_support(first, c.support);
    ASSERT_EQ(next.has_value(), c.next_budget.has_value()) << c.name;
    if (!next) continue;
    mid::PipelineConfig expected = first;
    expected.tile_memory_budget = *c.next_budget;
    EXPECT_EQ(*next, expected) << c.name;
  }
}

}  // namespace
}  // namespace vez_codegen::package
