// Every compilation of every graph workload's kernel build plan, built with the stand-in SDK
// through the cache, inspected and linked with the device runtime for one tile with every root
// kept, as the package builder will do it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "tovarin/lowered_workload_testing.hpp"
#include "vez_base/format.hpp"
#include "vez_codegen/kernel/kernel_build_plan.hpp"
#include "vez_elf/link.hpp"
#include "vez_elf/toolchain.hpp"

namespace vez_elf {
namespace {

namespace fs = std::filesystem;

// Lowers the workload for the given tile count and plans kernels from the `low` part of the
// result. A function that returns a value cannot use the ASSERT macros, so a failed plan is
// thrown, and gtest reports the exception as a failure of the running test.
vez_codegen::kernel::KernelBuildPlan kernel_plan(const std::string& workload, const std::string& tiles) {
  const auto lowered = tovarin::testing::lowered_workload(workload, {"--tiles", tiles});
  auto kernels = vez_codegen::kernel::KernelBuildPlan::from_program(lowered.low);
  if (!kernels) throw std::runtime_error(vez_base::format("plan kernels: {}", kernels.error()));
  return std::move(*kernels);
}

// The absolute symbols of tile 0 with its program at 0x60000.
std::map<std::string, std::uint32_t> options_symbols() {
  return {{"corvane_static_worker_sync_context", 0}, {"corvane_static_worker_stack_base", 0x580E0},
          {"corvane_static_prng_seed", 8},           {"corvane_static_program", 0x60000},
          {"corvane_static_completion", 0x58000},    {"corvane_static_host_staging", 0x50180}};
}

// The runtime is compiled and read once, then joined to each workload's own kernels for a separate
// link. The SCOPED_TRACE lines put the workload and compilation names into any failure message,
// which the loops would otherwise hide.
TEST(WorkloadKernels, EveryPlannedCompilationBuildsInspectsAndLinks) {
  const fs::path device = fs::path(VEZ_ELF_TEST_SOURCE_DIR) / "device";
  const Toolchain toolchain = Toolchain::from_sdk(fs::path(VEZ_ELF_TEST_BINARY_DIR) / "sdk");
  char pattern[] = "/tmp/vez-elf-workloads-XXXXXX";
  // mkdtemp overwrites the X characters in place, so `pattern` must be a writable array and holds
  // the real directory name from here on.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const char* previous = std::getenv("VEZ_KERNEL_CACHE");
  // The value is copied because the pointer from getenv may go stale once setenv changes the same
  // variable.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("VEZ_KERNEL_CACHE", pattern, 1);

  auto runtime = toolchain.compile(device / "static_runtime.S", "static_runtime", {});
  ASSERT_TRUE(runtime) << vez_base::to_display(runtime.error());
  const ObjectSummary runtime_summary = runtime->inspect().value();
  const std::vector<std::uint8_t> runtime_object = read_whole_file(runtime->object).value();
  const std::vector<std::string> routines = {
      "corvane_static_complete",    "corvane_static_worker_barrier", "corvane_static_patch_row",
      "corvane_static_patch_word",  "corvane_static_sample_cycle",   "corvane_static_host_run",
      "corvane_static_repeat_call", "corvane_static_copy_u16",       "corvane_static_copy_u32",
      "corvane_copy_u64",           "corvane_copy_strided_u64"};

  // batched-gemm-smoke does not fit the whole card (its planning says so); it is built at 64 tiles.
  const std::pair<std::string, std::string> workloads[] = {
      {"gemm-smoke", "1472"},           {"batched-gemm-smoke", "64"},         {"mlp-smoke", "1472"},
      {"attention-smoke", "1472"},      {"gemm-benchmark", "1472"},           {"siglip-mlp-benchmark", "1472"},
      {"siglip-attention-benchmark", "1472"}};
  for (const auto& [workload, tiles] : workloads) {
    SCOPED_TRACE(workload);
    const auto plan = kernel_plan(workload, tiles);
    // Without this check an empty plan would skip the inner loop and pass with no kernel built.
    EXPECT_FALSE(plan.compilations.empty());
    // The object list and both symbol sets start again from the runtime alone, so one workload's
    // kernels cannot satisfy a reference left open by another's.
    std::vector<std::vector<std::uint8_t>> objects = {runtime_object};
    std::set<std::string> defined(runtime_summary.defined.begin(), runtime_summary.defined.end());
    std::set<std::string> undefined(runtime_summary.undefined.begin(), runtime_summary.undefined.end());
    for (const auto& compilation : plan.compilations) {
      SCOPED_TRACE(compilation.name);
      auto artifact = toolchain.compile(device / compilation.source, compilation.name, compilation.flags);
      ASSERT_TRUE(artifact) << vez_base::to_display(artifact.error());
      auto summary = artifact->inspect();
      ASSERT_TRUE(summary) << vez_base::to_display(summary.error());
      for (const std::string& symbol : compilation.symbols) {
        // binary_search needs `defined` in ascending order; on an unsorted list it could miss a
        // symbol that is there.
        EXPECT_TRUE(std::binary_search(summary->defined.begin(), summary->defined.end(), symbol)) << symbol;
      }
      // One compilation may define what another leaves undefined, so names are only gathered here
      // and compared after the loop, when all objects are known.
      defined.insert(summary->defined.begin(), summary->defined.end());
      undefined.insert(summary->undefined.begin(), summary->undefined.end());
      objects.push_back(read_whole_file(artifact->object).value());
    }
    std::vector<std::string> roots = routines;
    // Every reference is met by some object or by the builder's absolute symbols.
    for (const std::string& symbol : undefined) {
      // EXPECT rather than ASSERT lets one run list all the unmet names.
      EXPECT_TRUE(defined.contains(symbol) || options_symbols().contains(symbol)) << symbol;
    }
    // `roots` is a fresh copy of the runtime routines, so kernel symbols added for this workload
    // do not carry over to the next.
    const auto kernel_symbols = plan.retained_symbols();
    roots.insert(roots.end(), kernel_symbols.begin(), kernel_symbols.end());
    // The options are filled by position, so the order of the values matters. `roots` is not moved
    // in, because the check after the link reads it again.
    LinkOptions options{{{0x4C018, 0x50000}, {0x5C000, 0x80000}}, "corvane_static_start", roots,
                        options_symbols(), 0x4C000};
    auto linked = link(objects, options);
    ASSERT_TRUE(linked) << vez_base::to_display(linked.error());
    for (const std::string& root : roots) EXPECT_TRUE(linked->symbols.contains(root)) << root;
  }

  fs::remove_all(pattern);
  // An empty optional means the variable was not set before; it is then removed, which differs
  // from setting it to an empty string.
  if (saved) {
    ::setenv("VEZ_KERNEL_CACHE", saved->c_str(), 1);
  } else {
    ::unsetenv("VEZ_KERNEL_CACHE");
  }
}

}  // namespace
}  // namespace vez_elf
