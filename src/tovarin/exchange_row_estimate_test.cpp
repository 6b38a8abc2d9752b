// The planner reserves the exchange-row tables before any exchange is lowered: its estimate must
// hold the tables the exchange lowering lays out on the busiest tile, strided receive views (a
// receive per contiguous run) included, and must not reserve so much that sound plans are refused.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovarin/tile_program_stages_testing.hpp"

namespace tovarin {
namespace {

struct Case {
  std::string workload;
  std::vector<std::string> options;
};

TEST(ExchangeRowEstimateSlow, HoldsTheLaidOutTablesWithoutReservingFarMore) {
  std::vector<Case> cases = {
      {"gemm-smoke", {}},
      {"mlp-smoke", {}},
      {"attention-smoke", {}},
      {"gemm-benchmark", {}},
      {"siglip-mlp-benchmark", {}},
      {"siglip-mlp-benchmark", {"--mlp-blocks", "2"}},
      {"siglip-mlp-benchmark", {"--mlp-batch", "1"}},
      {"siglip-attention-benchmark", {}},
      {"batched-gemm-smoke", {"--tiles", "512"}},
      {"batched-gemm-smoke", {"--tiles", "832"}},
  };
  std::mt19937 random(77);
  for (int k = 0; k < 4; ++k) {
    cases.push_back({"siglip-mlp-benchmark",
                     {"--mlp-batch", std::to_string(1 + random() % 3), "--mlp-tokens", std::to_string(16 + random() % 300),
                      "--mlp-dim", std::to_string(64 * (1 + random() % 6)), "--tiles",
                      std::to_string(64 * (1 + random() % 8))}});
  }
  for (const Case& c : cases) {
    std::string shown = c.workload;
    for (const std::string& option : c.options) shown += " " + option;
    std::unique_ptr<testing::TileProgramStages> stages;
    try {
      stages = testing::tile_program_stages(c.workload, c.options);
    } catch (const std::runtime_error& error) {
      // A plan the planner refuses has no tables to compare; any later failure is one.
      EXPECT_TRUE(std::string_view(error.what()).starts_with("plan: ")) << shown << ": " << error.what();
      continue;
    }
    const std::uint64_t actual = stages->exchange_table_bytes;
    const std::uint64_t estimate = stages->estimated_exchange_rows;
    EXPECT_GE(estimate, actual) << shown;
    // Some slack for small programs, whose tables are a few rows and whose estimate counts whole rows.
    EXPECT_LE(estimate, 3 * actual + 16384) << shown << ": estimate " << estimate << ", tables " << actual;
  }
}

}  // namespace
}  // namespace tovarin
