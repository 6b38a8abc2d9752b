// A reused package is run from what it says alone: each binding records where its data lies, so
// the host fills the padding with zeros and the checks read the data without planning the graph
// again, whatever plan the build settled on. Packages written before the layouts were recorded
// still run, by planning the graph again.
#include <gtest/gtest.h>

#include <fstream>

#include "hardware_run_fixture.hpp"
#include "tovarin/binding_data.hpp"
#include "vez_package/application.hpp"
#include "vez_package/fixtures_test.hpp"

namespace tovarin_tests {
namespace {

// The planner's own event, logged once for every plan it makes.
constexpr const char* planned_event = "selected operator plans";

std::size_t plans_made(const Outcome& run) {
  std::size_t count = 0;
  for (const std::string* text : {&run.out, &run.err}) {
    for (std::size_t at = text->find(planned_event); at != std::string::npos; at = text->find(planned_event, at + 1)) {
      ++count;
    }
  }
  return count;
}

// Every byte the host fill of an input or weight writes lies in a recorded data run; the rest of
// each slice, its padding, stays zero. Returns how many padding bytes the package's inputs and
// weights hold.
std::uint64_t expect_fill_writes_data_alone(const vez_package::Application& package) {
  const tovarin::PlannedBindings recorded = tovarin::recorded_bindings(package);
  std::uint64_t padding = 0;
  for (const auto* list : {&package.inputs, &package.weights}) {
    for (const auto& binding : *list) {
      EXPECT_EQ(binding.layouts.size(), binding.slices.size()) << binding.name;
      auto filled = tovarin::filled_f16_binding(binding, 0x3C00, &recorded);
      EXPECT_TRUE(filled) << binding.name << ": " << filled.error().report();
      if (!filled) continue;
      std::vector<bool> data(filled->size(), false);
      for (std::size_t k = 0; k < binding.slices.size(); ++k) {
        for (const auto& run : binding.layouts[k].data) {
          for (std::uint32_t span = 0; span < run.count; ++span) {
            const std::uint64_t first = binding.slices[k].offset + run.offset + std::uint64_t{span} * run.stride;
            for (std::uint32_t i = 0; i < run.length; ++i) data[first + i] = true;
          }
        }
      }
      for (std::size_t at = 0; at < filled->size(); ++at) {
        const std::uint8_t expected = data[at] ? (at % 2 == 0 ? 0x00 : 0x3C) : 0;
        if ((*filled)[at] != expected) {
          ADD_FAILURE() << binding.name << " byte " << at << ": " << int{(*filled)[at]};
          return padding;
        }
        padding += data[at] ? 0 : 1;
      }
    }
  }
  return padding;
}

struct ReusedRun {
  const char* what;
  const char* workload;
  Args options;        // of both runs
  Args build_options;  // of the build alone
  const char* passing_line;
  bool padded;  // whether the inputs or weights carry padding
};

TEST(ReusedPackagesSlow, APackageRunsFromItsOwnLayoutsWithoutPlanning) {
  const ReusedRun runs[] = {
      // Head width 72 in 128 columns: padding in the weights the Q, K and V GEMMs sum over.
      {"padded attention", "siglip-attention-benchmark", {"--attention-heads", "1", "--tiles", "64", "--no-profile"},
       {}, "attentionNumericalChecks=52488 ", true},
      // The build's first plan does not fit the budget, so it plans again; planning the reuse's
      // options once would not find that plan.
      {"a build that planned again", "siglip-mlp-benchmark",
       {"--tiles", "192", "--mlp-batch", "6", "--mlp-tokens", "454", "--mlp-dim", "192", "--mlp-blocks", "2",
        "--stream-conversions"},
       {"--tile-memory-budget-kib", "631"}, "workload=siglip-mlp-f16-b6-t454-d192-h768-n2 ", true},
      {"column-split GEMM", "batched-gemm-smoke", {"--tiles", "64"}, {}, "gemmNumericalChecks=", false},
  };
  for (const ReusedRun& run : runs) {
    SCOPED_TRACE(run.what);
    Scratch scratch;
    Args build = run.options;
    build.insert(build.end(), run.build_options.begin(), run.build_options.end());
    Outcome built = run_tovarin(scratch.args(run.workload, "sim:poison", build), scratch.environment(), scratch.root());
    ASSERT_EQ(built.status, 0) << built.err;
    if (!run.build_options.empty()) {
      EXPECT_GT(plans_made(built), 1u);
    }

    Args reuse = run.options;
    reuse.push_back("--reuse-package");
    Outcome reused = run_tovarin(scratch.args(run.workload, "sim:poison", reuse), scratch.environment(), scratch.root());
    EXPECT_EQ(reused.status, 0) << reused.err;
    EXPECT_EQ(plans_made(reused), 0u);
    const std::string lines = "\n" + report_lines(reused.out);
    EXPECT_NE(lines.find(std::string("\n") + run.passing_line), std::string::npos) << lines;
    EXPECT_TRUE(lines.ends_with(" hardwareTest=PASS\n")) << lines;

    const fs::path path = scratch.root() / (std::string(run.workload) + ".vezexe");
    const std::vector<std::uint8_t> bytes = bytes_of(path);
    auto package = vez_package::Application::decode(bytes);
    ASSERT_TRUE(package);
    const std::uint64_t padding = expect_fill_writes_data_alone(*package);
    EXPECT_EQ(padding > 0, run.padded) << padding;

    // Without its layouts, as written before they were recorded, the package still runs: the
    // graph is planned again to find them.
    write_bytes(path, vez_package::fixtures::rewritten(bytes, [](vez_package::schema::Application::Builder root) {
                  for (auto list : {root.getInputs(), root.getOutputs(), root.getWeights()}) {
                    for (auto binding : list) binding.disownLayouts();
                  }
                }));
    ASSERT_TRUE(vez_package::Application::decode(bytes_of(path)));
    EXPECT_TRUE(vez_package::Application::decode(bytes_of(path))->inputs.front().layouts.empty());
    if (!run.build_options.empty()) continue;  // its plan is the budget's, which a reuse cannot ask for
    Outcome old = run_tovarin(scratch.args(run.workload, "sim:poison", reuse), scratch.environment(), scratch.root());
    EXPECT_EQ(old.status, 0) << old.err;
    EXPECT_GT(plans_made(old), 0u);
    EXPECT_TRUE(report_lines(old.out).ends_with(" hardwareTest=PASS\n")) << old.out;
  }
}

}  // namespace
}  // namespace tovarin_tests
