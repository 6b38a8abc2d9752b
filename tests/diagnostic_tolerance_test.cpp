// The diagnostic run's comparison on the simulated card: results that follow the documented
// arithmetic pass however far a chain grows its activations, and every fault the card can plant,
// a wrong kernel value or a word lost in the fabric, still fails the run, on a deep chain and on
// attention.
#include <gtest/gtest.h>

#include <regex>

#include "hardware_run_fixture.hpp"

namespace tovarin_tests {
namespace {

// Four blocks grow the activations about fivefold each, to an rms of a few tens at this width.
const Args deep_chain{"--tiles", "128", "--mlp-batch", "1", "--mlp-tokens", "729", "--mlp-dim", "512",
                      "--mlp-blocks", "4", "--diagnostic-run"};
const Args attention_smoke{"--tiles", "64", "--diagnostic-run"};
const Args projected_attention{"--tiles", "64", "--attention-heads", "1", "--diagnostic-run"};

TEST(DiagnosticToleranceSlow, CorrectResultsPassAtDepth) {
  struct Case {
    const char* workload;
    Args options;
  };
  const Case cases[] = {
      {"siglip-mlp-benchmark", deep_chain},
      {"siglip-mlp-benchmark",
       {"--tiles", "64", "--mlp-batch", "1", "--mlp-tokens", "64", "--mlp-dim", "512", "--mlp-blocks", "5",
        "--diagnostic-run"}},
      {"siglip-attention-benchmark", projected_attention},
      {"attention-smoke", attention_smoke},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    Outcome run = run_tovarin(scratch.args(c.workload, "sim:poison", c.options), scratch.environment(), scratch.root());
    EXPECT_EQ(run.status, 0) << c.workload << " " << c.options[1] << ": " << run.err;
    EXPECT_NE(report_lines(run.out).find(" numericalTest=PASS\n"), std::string::npos) << run.out;
  }
}

TEST(DiagnosticToleranceSlow, EveryPlantedFaultStillFails) {
  struct Case {
    const char* workload;
    Args options;
    const char* planted;
    const char* error;  // a pattern of the run's last line of standard error
  };
  const char* mismatch =
      R"(Error: invalid device data: operator \d+ value \d+ numerical comparison failed: \[.*\] \(\d+ of 256 samples mismatch\)\n)";
  const Case cases[] = {
      // The first GEMM of the first block, and the GeLU of the last one.
      {"siglip-mlp-benchmark", deep_chain, "wrong-value=0:gemm_f16", mismatch},
      {"siglip-mlp-benchmark", deep_chain, "wrong-value=0:gelu_output_to_left_f16:3", mismatch},
      // The first word tile 0 sends: its receiver stops, the run never reaches the checkpoint.
      {"siglip-mlp-benchmark", deep_chain, "drop-word=0:0:0",
       "Error: program completed after 0 diagnostic checkpoints; expected 1\n"},
      {"attention-smoke", attention_smoke, "wrong-value=0:attention_blocks_f16", mismatch},
      {"siglip-attention-benchmark", projected_attention, "drop-word=0:0:0",
       R"(Error: invalid device data: tile \d+ stopped at operator \d+ with TEXCPT_EXERR \(status 0x[0-9a-f]+\)\n)"},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    Outcome run = run_tovarin(scratch.args(c.workload, std::string("sim:poison,") + c.planted, c.options),
                              scratch.environment(), scratch.root());
    EXPECT_EQ(run.status, 1) << c.planted;
    const std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
    EXPECT_TRUE(std::regex_match(last, std::regex(c.error))) << c.workload << " " << c.planted << ": " << run.err;
    EXPECT_EQ(report_lines(run.out).find("numericalTest=PASS"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace tovarin_tests
