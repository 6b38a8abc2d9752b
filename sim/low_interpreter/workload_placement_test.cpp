// Every graph workload planned, lowered and placed: no two shards of one tile that are live at one
// step share memory, and the low-level program and the placement are the same on one worker and on
// many.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovarin/lowered_workload_testing.hpp"
#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/place/placement_test_support.hpp"

namespace vez_sim {
namespace {

void check_placement(const std::string& name, std::vector<std::string> options) {
  SCOPED_TRACE(name);
  const tovarin::testing::LoweredWorkload workload = tovarin::testing::lowered_workload(name, options);
  const vez_codegen::low::LowProgram* program = &workload.low;
  for (const std::size_t workers : {1u, 8u}) {
    auto relowered = vez_codegen::low::lower_to_tiles(workload.planned, workload.built.pipeline, workers);
    ASSERT_TRUE(relowered) << vez_base::to_display(relowered.error());
    EXPECT_TRUE(*relowered == *program) << workers << " workers";
  }

  // The provisional window of a build, and a narrower one like a final build's.
  for (const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges :
       {std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x586E0, 0x80000}},
        std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x5C000, 0x5E000}, {0x60000, 0x80000}}}) {
    auto placed = vez_codegen::place::place_with_standard_ranges(*program, ranges, 1);
    ASSERT_TRUE(placed) << vez_base::to_display(placed.error());
    EXPECT_EQ(vez_codegen::place::testing::live_overlaps(*program, *placed), "");
    for (const auto& shard : program->shards) {
      if (shard.origin.kind() != vez_codegen::low::ShardOrigin::Kind::Deferred) {
        EXPECT_TRUE(placed->addresses.contains(shard.id)) << shard.id.value;
      }
    }
    auto parallel = vez_codegen::place::place_with_standard_ranges(*program, ranges, 8);
    ASSERT_TRUE(parallel);
    EXPECT_TRUE(*parallel == *placed);
  }
}

TEST(WorkloadPlacement, SmokeWorkloads) {
  for (const char* name : {"gemm-smoke", "mlp-smoke", "attention-smoke"}) check_placement(name, {"--tiles", "64"});
  for (const char* name : {"gemm-smoke", "mlp-smoke", "attention-smoke", "gemm-benchmark"}) check_placement(name, {});
}

TEST(WorkloadPlacement, SiglipWorkloads) {
  check_placement("siglip-attention-benchmark", {"--tiles", "64", "--attention-heads", "4"});
  check_placement("siglip-mlp-benchmark", {"--tiles", "64", "--mlp-batch", "2", "--mlp-tokens", "16", "--mlp-dim",
                                           "128", "--mlp-hidden-dim", "256", "--mlp-blocks", "2"});
  check_placement("siglip-mlp-benchmark", {});
  check_placement("siglip-attention-benchmark", {});
}

}  // namespace
}  // namespace vez_sim
