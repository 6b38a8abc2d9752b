// The graph workloads at the shapes a user can ask for, not only the defaults: every row builds
// its package, runs a diagnostic run on a poisoned simulated card (random inputs, every operator's
// result sampled against the host evaluation, unwritten memory read as NaN) and the workload's own
// check, and must pass both, or be refused by the planner with its memory or format text. Between them the rows reach every kind of
// plan: swapped and normal parallel-reduction GEMMs, streamed GEMMs and structured repeats. A run
// that passes logs no ERROR event, even where the build planned again to get there; a refusal
// says what did not fit.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "hardware_run_fixture.hpp"

namespace tovarin_tests {
namespace {

enum class Expect {
  Pass,                  // a shape whose plan must stay on the card
  PassOrPlannerRefusal,  // what every shape may end in
  Refusal,               // a shape no plan fits, refused with a text naming what did not fit
};

struct Shape {
  const char* name;
  const char* workload;
  Args options;
  Expect expect = Expect::PassOrPlannerRefusal;
  const char* refusal = "";  // what a refusal of the shape must name
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

// The planner's refusals: no candidate fits tile memory, none has a legal format, or no plan fits
// once the build has planned again with what the package's assembly measured.
bool planner_refusal(const std::string& err) {
  return err.starts_with("Error: ") && (err.find(" has no candidate within tile SRAM (") != std::string::npos ||
                                        err.find(" has no legal format candidate") != std::string::npos ||
                                        err.find("no plan fits tile memory after ") != std::string::npos);
}

// The ERROR events among the JSON log lines of a run's output.
std::string logged_errors(const std::string& out) {
  std::string errors;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("{") && line.find("\"level\":\"ERROR\"") != std::string::npos) errors += line + "\n";
  }
  return errors;
}

constexpr const char* attention = "siglip-attention-benchmark";
constexpr const char* mlp = "siglip-mlp-benchmark";

Args heads(const char* heads, const char* batch, const char* tiles) {
  return {"--attention-heads", heads, "--attention-batch", batch, "--tiles", tiles};
}

Args on(Args options, const char* tiles) {
  options.insert(options.end(), {"--tiles", tiles});
  return options;
}

// Heads 1 to 16 (72 wide each), one or two attention batches; MLP batches 1 to 4, token counts
// from 16 to 729 (257 and 100 leave partial blocks), model widths 64 to 1152, hidden widths from 96
// to 4304, one to three blocks; 64 to 1472 tiles. The plan kinds are those the program logs at
// debug level for the vez_codegen::mid target when these rows were chosen.
const Shape shapes[] = {
    {"attention_heads1_tiles64", attention, heads("1", "1", "64")},
    // Swapped parallel reductions over a batch of two.
    {"attention_heads2_batch2_tiles128", attention, heads("2", "2", "128"), Expect::Pass},
    {"attention_heads3_tiles64", attention, heads("3", "1", "64")},
    {"attention_heads4_tiles256", attention, heads("4", "1", "256")},
    {"attention_heads5_batch2_tiles192", attention, heads("5", "2", "192")},
    {"attention_heads6_tiles512", attention, heads("6", "1", "512")},
    {"attention_heads7_tiles128", attention, heads("7", "1", "128")},
    {"attention_heads8_batch2_tiles256", attention, heads("8", "2", "256")},
    {"attention_heads9_tiles192", attention, heads("9", "1", "192")},
    {"attention_heads10_tiles1472", attention, heads("10", "1", "1472")},
    {"attention_heads11_batch2_tiles512", attention, heads("11", "2", "512")},
    {"attention_heads12_tiles64", attention, heads("12", "1", "64")},
    // 936 rows, which an 8-way swapped split would cut into odd runs of F16.
    {"attention_heads13_tiles192", attention, heads("13", "1", "192"), Expect::Pass},
    // Its swapped design splits the 936 rows in pairs.
    {"attention_heads13_tiles512", attention, heads("13", "1", "512"), Expect::Pass},
    {"attention_heads14_batch2_tiles128", attention, heads("14", "2", "128")},
    {"attention_heads15_tiles256", attention, heads("15", "1", "256")},
    {"attention_heads16_tiles1472", attention, heads("16", "1", "1472")},
    {"attention_heads16_batch2_tiles512", attention, heads("16", "2", "512")},
    // 16 heads of 729 keys need 16 x 12 tiles, one for each 64-row key block, where 64 are planned.
    {"attention_heads16_tiles64", attention, heads("16", "1", "64"), Expect::PassOrPlannerRefusal,
     "has no legal format candidate: attention needs a tile for each 64-row key block of each head: 16 heads of "
     "729 key rows take 16 x 12 = 192 tiles, more than the 64 planned"},
    {"attention_heads16_batch2_tiles320", attention, heads("16", "2", "320"), Expect::PassOrPlannerRefusal,
     "32 heads of 729 key rows take 32 x 12 = 384 tiles, more than the 320 planned"},
    // The generated tile programs alone outgrow the standard window: no further plan can leave them
    // room, so none is tried.
    {"attention_heads11_batch4_tiles768", attention, heads("11", "4", "768"), Expect::PassOrPlannerRefusal,
     "no plan fits tile memory after 1 plan"},
    // A swapped parallel reduction inside a repeat, its weight with a broadcast batch axis.
    {"mlp_batch2_tokens64_dim64_blocks2_tiles128",
     mlp, on({"--mlp-batch", "2", "--mlp-tokens", "64", "--mlp-dim", "64", "--mlp-blocks", "2"}, "128"), Expect::Pass},
    // A streamed GEMM in a repeat whose padded gathers grow the shard list.
    {"mlp_batch2_dim128_hidden4304_blocks2_tiles128",
     mlp, on({"--mlp-batch", "2", "--mlp-dim", "128", "--mlp-hidden-dim", "4304", "--mlp-blocks", "2"}, "128")},
    {"mlp_batch2_hidden96_tiles192", mlp, on({"--mlp-batch", "2", "--mlp-hidden-dim", "96"}, "192")},
    {"mlp_batch4_tokens64_tiles1024", mlp, on({"--mlp-tokens", "64"}, "1024")},
    // The first plans' tile code with the rest of the support outgrows the standard window, and with
    // that much reserved the planner finds no plan; one that holds its tensors to what the support
    // leaves of the tile has less code and builds.
    {"mlp_batch4_tokens257_blocks2_tiles1472", mlp, on({"--mlp-tokens", "257", "--mlp-blocks", "2"}, "1472"),
     Expect::Pass},
    {"mlp_batch1_tokens16_dim64_tiles64", mlp, on({"--mlp-batch", "1", "--mlp-tokens", "16", "--mlp-dim", "64"}, "64")},
    {"mlp_batch3_tokens100_dim192_hidden384_tiles256",
     mlp, on({"--mlp-batch", "3", "--mlp-tokens", "100", "--mlp-dim", "192", "--mlp-hidden-dim", "384"}, "256")},
    {"mlp_batch1_dim256_blocks3_tiles512", mlp, on({"--mlp-batch", "1", "--mlp-dim", "256", "--mlp-blocks", "3"}, "512")},
    {"mlp_batch2_tokens32_dim128_hidden512_blocks2_tiles64",
     mlp, on({"--mlp-batch", "2", "--mlp-tokens", "32", "--mlp-dim", "128", "--mlp-hidden-dim", "512", "--mlp-blocks", "2"},
         "64")},
    {"mlp_batch4_tokens16_dim64_hidden128_tiles128",
     mlp, on({"--mlp-batch", "4", "--mlp-tokens", "16", "--mlp-dim", "64", "--mlp-hidden-dim", "128"}, "128")},
    {"mlp_batch1_tokens200_dim320_blocks2_tiles192",
     mlp, on({"--mlp-batch", "1", "--mlp-tokens", "200", "--mlp-dim", "320", "--mlp-blocks", "2"}, "192")},
    {"mlp_batch2_tiles1472", mlp, on({"--mlp-batch", "2"}, "1472")},
    // Streamed: the weights split along their inner dimension.
    {"mlp_batch1_tiles256", mlp, on({"--mlp-batch", "1"}, "256")},
    {"mlp_batch2_tokens128_dim512_hidden2048_tiles512",
     mlp, on({"--mlp-batch", "2", "--mlp-tokens", "128", "--mlp-dim", "512", "--mlp-hidden-dim", "2048"}, "512")},
    {"mlp_batch1_tokens64_blocks2_tiles1472", mlp, on({"--mlp-batch", "1", "--mlp-tokens", "64", "--mlp-blocks", "2"}, "1472")},
    // The repeat body's cheapest plan multiplies in F32 between casts from and back to F16, which no
    // kernel implements: the planner keeps to F16.
    {"mlp_batch1_tokens192_dim128_hidden64_blocks2_tiles192",
     mlp, on({"--mlp-batch", "1", "--mlp-tokens", "192", "--mlp-dim", "128", "--mlp-hidden-dim", "64", "--mlp-blocks", "2"},
         "192"),
     Expect::Pass},
    // The first plan's placement finds no room on tile 72 for a request larger than the standard
    // window; charged only what it lacked, the next plans keep room for tensors and the third places.
    {"mlp_batch1_tokens729_dim704_blocks2_tiles256",
     mlp, on({"--mlp-batch", "1", "--mlp-tokens", "729", "--mlp-dim", "704", "--mlp-blocks", "2"}, "256"),
     Expect::Pass},
    // Placement fails on the first plan and the second fits: the failure it recovered from is no error.
    {"mlp_batch6_tokens454_dim192_blocks2_streamed_budget631_tiles192",
     mlp, on({"--mlp-batch", "6", "--mlp-tokens", "454", "--mlp-dim", "192", "--mlp-blocks", "2",
              "--stream-conversions", "--tile-memory-budget-kib", "631"},
             "192"),
     Expect::Pass},
    // 283 hidden columns: the last column block of the relayout before the second GEMM holds 11
    // F16 columns, 22 bytes a row, which move as whole words only with the padding both sides share.
    {"mlp_batch1_tokens32_dim512_hidden283_tiles1152",
     mlp, on({"--mlp-batch", "1", "--mlp-tokens", "32", "--mlp-dim", "512", "--mlp-hidden-dim", "283"}, "1152"),
     Expect::Pass},
    // A GEMM gathers its deferred left operand's last column block, 9 of 3529 columns, into a dense
    // block: runs of 9 F16 columns a row on the sending side and 27 elements on the receiving one,
    // which move as whole words only packed into flat blocks.
    {"mlp_batch3_tokens170_dim576_hidden3529_tiles64",
     mlp, on({"--mlp-batch", "3", "--mlp-tokens", "170", "--mlp-dim", "576", "--mlp-hidden-dim", "3529"}, "64"),
     Expect::Pass},
    // One and three blocks of one batch at 256 tiles (two are above): the repeat's yield goes back
    // from the GEMM's output order to the carried input's with a copy for every two columns of a row.
    {"mlp_batch1_dim704_blocks1_tiles256",
     mlp, on({"--mlp-batch", "1", "--mlp-dim", "704", "--mlp-blocks", "1"}, "256"), Expect::Pass},
    {"mlp_batch1_dim704_blocks3_tiles256",
     mlp, on({"--mlp-batch", "1", "--mlp-dim", "704", "--mlp-blocks", "3"}, "256"), Expect::Pass},
    // The yield's copies make tile code that with the rest of the support fills the standard window;
    // as at 257 tokens, the plan held beside that support builds.
    {"mlp_batch1_dim640_blocks3_tiles256", mlp, on({"--mlp-batch", "1", "--mlp-dim", "640", "--mlp-blocks", "3"}, "256"),
     Expect::Pass},
    // The GEMM's output lies on a few tiles and its readers on many: those unpack what they read.
    {"mlp_batch1_tokens64_dim704_blocks3_tiles256",
     mlp, on({"--mlp-batch", "1", "--mlp-tokens", "64", "--mlp-dim", "704", "--mlp-blocks", "3"}, "256"), Expect::Pass},
    // Every tile of the second GEMM gathers its deferred operand from the first's output order with
    // a one-word copy for every two columns of a row: more code than a tile holds.
    {"mlp_batch6_tokens684_dim256_blocks3_tiles64",
     mlp, on({"--mlp-batch", "6", "--mlp-tokens", "684", "--mlp-dim", "256", "--mlp-blocks", "3"}, "64"),
     Expect::Refusal, "generated tile programs"},
};

class ShapeSweepSlow : public ::testing::TestWithParam<Shape> {};

// A failed check ends with a nonzero status; the diagnostic run also reports its own verdict.
bool passed(const Outcome& run) { return run.status == 0 && report_lines(run.out).ends_with(" hardwareTest=PASS\n"); }
bool diagnostic_passed(const Outcome& run) {
  return passed(run) && report_lines(run.out).find(" numericalTest=PASS\n") != std::string::npos;
}

// A shape the planner takes must also pass the workload's own check, whose inputs the host fills
// into the bindings, padding and all.
TEST_P(ShapeSweepSlow, DiagnosticRunPassesOrThePlannerRefuses) {
  const Shape& shape = GetParam();
  Scratch scratch;
  Args options = shape.options;
  options.push_back("--diagnostic-run");
  const Outcome diagnostic =
      run_tovarin(scratch.args(shape.workload, "sim:poison", options), scratch.environment(), scratch.root());
  const std::string failure = "status " + std::to_string(diagnostic.status) + "\n" + diagnostic.err +
                              report_lines(diagnostic.out);
  if (shape.expect == Expect::Pass) {
    ASSERT_TRUE(diagnostic_passed(diagnostic)) << failure;
  } else if (shape.expect == Expect::Refusal) {
    ASSERT_TRUE(diagnostic.status == 1 && planner_refusal(diagnostic.err)) << failure;
    EXPECT_NE(diagnostic.err.find(shape.refusal), std::string::npos) << failure;
    return;
  } else {
    ASSERT_TRUE(diagnostic_passed(diagnostic) || (diagnostic.status == 1 && planner_refusal(diagnostic.err))) << failure;
  }
  if (!diagnostic_passed(diagnostic)) {
    EXPECT_NE(diagnostic.err.find(shape.refusal), std::string::npos) << diagnostic.err;
    return;
  }
  EXPECT_EQ(logged_errors(diagnostic.out), "");
  options = shape.options;
  options.push_back("--no-profile");
  const Outcome own_check = run_tovarin(scratch.args(shape.workload, "sim:", options), scratch.environment(), scratch.root());
  EXPECT_TRUE(passed(own_check)) << "status " << own_check.status << "\n" << own_check.err << report_lines(own_check.out);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ShapeSweepSlow, ::testing::ValuesIn(shapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovarin_tests
