// Every plan the planner accepts must be one the package can hold: built with the stand-in SDK,
// each workload either becomes a package or is refused with the memory that did not fit, never
// with a placement, row-table, code or host-data failure of a plan that was let through.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tovarin/lowered_workload_testing.hpp"
#include "vez_base/format.hpp"
#include "vez_codegen/package/build_package.hpp"
#include "vez_elf/toolchain.hpp"

namespace tovarin {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string workload;
  std::vector<std::string> options;
  bool must_build = false;
};

// A refusal names memory: the planner's, or the build's after it planned again with what it measured.
bool refusal_names_memory(const std::string& text) {
  return (text.starts_with("mid-level lowering failed: operation ") &&
          text.find(" has no candidate within tile SRAM (smallest rejected peak: standard ") != std::string::npos) ||
         text.starts_with("invalid package build: no plan fits tile memory after ");
}

class WorkloadPackagesSlow : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tovarin-memory-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    ::setenv("VEZ_KERNEL_CACHE", (scratch_ / "cache").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // The build's outcome: empty when it built, else its error text.
  static std::string build(const Case& c) {
    WorkloadBuild workload = testing::built_workload(c.workload, c.options);
    const fs::path device = fs::path(TOVARIN_TEST_SOURCE_DIR) / "device";
    const vez_codegen::package::PackageConfig config{vez_elf::Toolchain::from_sdk(TOVARIN_TEST_SDK_DIR),
                                                     device / "static_runtime.S", device, workload.pipeline};
    auto built = vez_codegen::package::build_package_artifacts(workload.graph, config, false);
    return built ? std::string{} : vez_base::to_display(built.error());
  }

  fs::path scratch_;
};

TEST_F(WorkloadPackagesSlow, EveryAcceptedPlanBuildsAndEveryRefusalNamesTheMemory) {
  std::vector<Case> cases = {
      {"gemm-smoke", {}, true},
      {"mlp-smoke", {}, true},
      {"attention-smoke", {}, true},
      {"gemm-benchmark", {}, true},
      {"siglip-mlp-benchmark", {}, true},
      {"siglip-attention-benchmark", {}, true},
      {"batched-gemm-smoke", {}, false},
      {"siglip-mlp-benchmark", {"--mlp-batch", "1", "--tiles", "576"}, false},
      {"siglip-mlp-benchmark", {"--tiles", "576"}, false},
      {"siglip-mlp-benchmark", {"--tiles", "1024"}, false},
      {"siglip-mlp-benchmark", {"--tiles", "256"}, false},
      {"siglip-mlp-benchmark", {"--mlp-blocks", "2"}, false},
      {"siglip-mlp-benchmark", {"--mlp-batch", "3", "--mlp-tokens", "257", "--tiles", "128"}, false},
      {"siglip-mlp-benchmark",
       {"--mlp-batch", "2", "--mlp-tokens", "64", "--mlp-dim", "192", "--mlp-blocks", "3", "--tiles", "64"},
       false},
      {"siglip-mlp-benchmark",
       {"--mlp-batch", "2", "--mlp-tokens", "100", "--mlp-dim", "128", "--mlp-hidden-dim", "4304", "--mlp-blocks", "3",
        "--tiles", "64"},
       false},
      {"siglip-attention-benchmark", {"--attention-batch", "2", "--attention-heads", "2", "--tiles", "64"}, false},
      {"gemm-benchmark", {"--benchmark-inner", "128", "--tiles", "128"}, false},
      {"batched-gemm-smoke", {"--tiles", "768"}, false},
      // The first plan finds no room on tile 0 for a standard tensor; the next, charged what it lacked, places.
      {"batched-gemm-smoke", {"--tiles", "896"}, true},
  };
  // Shapes of the MLP benchmark on small tile groups, where code and rows weigh most.
  std::mt19937 random(2024);
  for (int k = 0; k < 4; ++k) {
    cases.push_back({"siglip-mlp-benchmark",
                     {"--mlp-batch", std::to_string(1 + random() % 3), "--mlp-tokens", std::to_string(16 + random() % 300),
                      "--mlp-dim", std::to_string(64 * (1 + random() % 6)), "--mlp-blocks",
                      std::to_string(1 + random() % 3), "--tiles", std::to_string(64 * (1 + random() % 4))},
                     false});
  }
  for (const Case& c : cases) {
    std::string shown = c.workload;
    for (const std::string& option : c.options) shown += " " + option;
    const std::string error = build(c);
    if (c.must_build) {
      EXPECT_EQ(error, "") << shown;
    } else if (!error.empty()) {
      EXPECT_TRUE(refusal_names_memory(error)) << shown << ": " << error;
    }
  }
}

}  // namespace
}  // namespace tovarin
