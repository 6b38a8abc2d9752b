// Shapes whose tensors are stored padded, run on the simulated card. Kernels read padding as
// data, so each road by which a padded tensor is filled must leave its padding zero: the host's
// fill of a binding, a move between two layouts of one element order, a repeat body. Poison fills
// every tile page with NaNs first, so padding nothing wrote shows in the result.
#include <gtest/gtest.h>

#include "hardware_run_fixture.hpp"

namespace tovarin_tests {
namespace {

struct PaddedRun {
  const char* what;
  const char* workload;
  const char* device;
  Args options;
  const char* passing_line;  // the start of the check's report line
};

TEST(PaddingRunsSlow, PaddedShapesPassTheirChecks) {
  const Args diagnostic{"--diagnostic-run", "--diagnostic-samples", "1000000"};
  auto with = [](Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const PaddedRun runs[] = {
      // Head width 72 in 128 columns: constant weights in the padding multiplied 128/72 into every score.
      {"host-filled weights", "siglip-attention-benchmark", "sim:",
       {"--attention-heads", "1", "--tiles", "64", "--no-profile"}, "attentionNumericalChecks=52488 "},
      {"host-filled hidden padding", "siglip-mlp-benchmark", "sim:",
       {"--mlp-batch", "2", "--mlp-hidden-dim", "96", "--tiles", "192", "--no-profile"},
       "workload=siglip-mlp-f16-b2-t729-d1152-h96-n1 "},
      // The hidden activations move from 68 blocks of 64 columns to 7 of 624 in the same order.
      {"relayout", "siglip-mlp-benchmark", "sim:poison",
       with({"--mlp-tokens", "64", "--tiles", "1024"}, diagnostic), "diagnosticCheckpoints=3 "},
      {"repeat body", "siglip-mlp-benchmark", "sim:poison",
       with({"--mlp-blocks", "2", "--mlp-tokens", "100", "--mlp-dim", "128", "--mlp-batch", "1", "--tiles", "64"},
            diagnostic),
       "diagnosticCheckpoints=1 "},
  };
  for (const PaddedRun& run : runs) {
    SCOPED_TRACE(run.what);
    Scratch scratch;
    Outcome outcome = run_tovarin(scratch.args(run.workload, run.device, run.options), scratch.environment(),
                                  scratch.root());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::string lines = "\n" + report_lines(outcome.out);
    EXPECT_NE(lines.find(std::string("\n") + run.passing_line), std::string::npos) << lines;
    EXPECT_TRUE(lines.ends_with(" hardwareTest=PASS\n")) << lines;
  }
}

}  // namespace
}  // namespace tovarin_tests
