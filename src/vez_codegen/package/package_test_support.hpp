// Test helper: builds with the stand-in SDK of the build tree and a kernel cache of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "vez_codegen/graph/compute_graph.hpp"
#include "vez_codegen/package/package_build_error.hpp"

namespace vez_codegen::package::testing {

class SdkBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vez-package-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    const char* previous = std::getenv("VEZ_KERNEL_CACHE");
    previous_ = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("VEZ_KERNEL_CACHE", (scratch_ / "cache").c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(scratch_);
    if (previous_) {
      ::setenv("VEZ_KERNEL_CACHE", previous_->c_str(), 1);
    } else {
      ::unsetenv("VEZ_KERNEL_CACHE");
    }
  }

  static std::filesystem::path device() { return std::filesystem::path(VEZ_PACKAGE_TEST_SOURCE_DIR) / "device"; }
  static vez_elf::Toolchain toolchain() {
    return vez_elf::Toolchain::from_sdk(std::filesystem::path(VEZ_PACKAGE_TEST_BINARY_DIR) / "sdk");
  }
  static PackageConfig config(std::uint16_t tiles, bool profiling = false) {
    // The inputs of gemm_graph: graph values 0 and 1.
    auto pipeline = mid::PipelineConfig::new_(tiles)
                        .with_automatic_input(graph::ValueId{0}, mid::Precision::F16)
                        .with_automatic_input(graph::ValueId{1}, mid::Precision::F16);
    pipeline.profiling = profiling;
    return PackageConfig{toolchain(), device() / "static_runtime.S", device(), std::move(pipeline)};
  }

  // One GEMM of a host input with a weight, its result the one output.
  static graph::ComputeGraph gemm_graph() {
    graph::ComputeGraph graph;
    auto x = graph.host_input("x", {256, 256}).value();
    auto w = graph.parameter("w", {256, 256}).value();
    auto y = graph.gemm(x, w).value();
    EXPECT_TRUE(graph.set_outputs({y}).has_value());
    return graph;
  }

  std::filesystem::path scratch_;
  std::optional<std::string> previous_;
};

}  // namespace vez_codegen::package::testing
