// Every graph workload planned, lowered and run by the interpreter on generated inputs, against
// the host reference evaluation of its graph, rounded where the program stores F16.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/low_interpreter/low_interpreter.hpp"
#include "sim/low_interpreter/numerical_test_support.hpp"
#include "tovarin/command_line.hpp"
#include "tovarin/rules.hpp"
#include "tovarin/workload_graphs.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/mid/lower.hpp"

namespace vez_sim {
namespace {

namespace graph = vez_codegen::graph;
namespace mid = vez_codegen::mid;

struct Workload {
  std::string name;
  std::vector<std::string> options;
};

void check_workload(const Workload& workload) {
  SCOPED_TRACE(workload.name);
  std::vector<std::string> argv{"tovarin", "--sdk", "/sdk", "configuration.bin", "--workload", workload.name};
  argv.insert(argv.end(), workload.options.begin(), workload.options.end());
  auto arguments = tovarin::parse_command_line(argv);
  ASSERT_TRUE(arguments);
  auto values = tovarin::apply_rules(*arguments);
  ASSERT_TRUE(values);
  auto built = tovarin::build_workload(*arguments, *values);
  ASSERT_TRUE(built) << built.error().report();
  const vez_codegen::cost::Vez21CostModel model;
  auto planned = mid::lower(built->graph, built->pipeline, model);
  ASSERT_TRUE(planned) << vez_base::to_display(planned.error());
  auto program = vez_codegen::low::lower_to_tiles(*planned, built->pipeline);
  ASSERT_TRUE(program) << vez_base::to_display(program.error());

  tovarin::diagnostic::ValueMap host;
  LowInterpreter interpreter(*program, {.poison = true});
  for (std::size_t i = 0; i < built->graph.inputs.size(); ++i) {
    const graph::GraphInput& input = built->graph.inputs[i];
    tovarin::diagnostic::HostTensor tensor{input.shape.dimensions, {}};
    std::size_t count = 1;
    for (std::uint32_t d : tensor.shape) count *= d;
    tensor.values = testing::generated(count, static_cast<std::uint32_t>(100 + i));
    // Weights of the usual 1/sqrt(inner) size keep activations in F16's comfortable range.
    if (input.role == graph::GraphInputRole::Parameter && tensor.shape.size() >= 2) {
      const float scale = 1.0f / std::sqrt(static_cast<float>(tensor.shape[tensor.shape.size() - 2]));
      for (float& v : tensor.values) v = vez_base::round_to_f16(v * scale);
    }
    auto written = interpreter.write_value(planned->inputs[i].value, tensor.values);
    ASSERT_TRUE(written) << vez_base::to_display(written.error());
    host.emplace(input.value, std::move(tensor));
  }
  auto ran = interpreter.run();
  ASSERT_TRUE(ran) << vez_base::to_display(ran.error());
  auto evaluated = tovarin::diagnostic::evaluate_operations(built->graph.operations, built->graph, host,
                                                            testing::stored_precisions(*planned));
  ASSERT_TRUE(evaluated) << vez_base::to_display(evaluated.error());
  const auto budgets = testing::rounding_budgets(*planned, host);
  ASSERT_EQ(built->graph.outputs.size(), planned->outputs.size());
  for (std::size_t i = 0; i < planned->outputs.size(); ++i) {
    auto got = interpreter.read_value(planned->outputs[i]);
    ASSERT_TRUE(got) << vez_base::to_display(got.error());
    EXPECT_EQ(testing::f16_mismatch(*got, host.at(built->graph.outputs[i]).values, budgets.at(planned->outputs[i].value)), "")
        << "output " << i;
  }
}

TEST(WorkloadNumerics, SmokeWorkloadsAtSixtyFourTiles) {
  for (const char* name : {"gemm-smoke", "batched-gemm-smoke", "mlp-smoke", "attention-smoke"}) {
    check_workload({name, {"--tiles", "64"}});
  }
}

// Query, key and value projections (parallel-reduction GEMMs in the swapped orientation) whose
// results are split into heads of width 72 for a blocked attention over 729 keys.
TEST(WorkloadNumerics, SiglipAttentionWithFourHeads) {
  check_workload({"siglip-attention-benchmark", {"--tiles", "64", "--attention-heads", "4"}});
}

// Swapped parallel-reduction GEMMs whose activation has a batch of 2: every batch matrix is
// multiplied on its own, whether the weight has no batch axis (the attention projections) or a
// broadcast one of size 1 (the MLP's weights, inside a repeat).
TEST(WorkloadNumerics, SwappedParallelReductionsOverABatchOfTwo) {
  check_workload({"siglip-attention-benchmark",
                  {"--tiles", "128", "--attention-batch", "2", "--attention-heads", "2"}});
  check_workload({"siglip-mlp-benchmark",
                  {"--tiles", "128", "--mlp-batch", "2", "--mlp-tokens", "64", "--mlp-dim", "64", "--mlp-blocks", "2"}});
}

// A padded operand gathered from a deferred conversion while the shard list grows (it once read
// the tensor of a moved shard).
TEST(WorkloadNumerics, PaddedGathersWhileTheShardListGrows) {
  check_workload({"siglip-mlp-benchmark",
                  {"--tiles", "128", "--mlp-batch", "2", "--mlp-dim", "128", "--mlp-hidden-dim", "4304", "--mlp-blocks", "2"}});
}

// Two MLP blocks as one structured repeat: weights iterated per block, the activation carried in
// place, its GEMM output converted back into the left order of the next block on every iteration.
TEST(WorkloadNumerics, SiglipMlpWithTwoBlocks) {
  check_workload({"siglip-mlp-benchmark",
                  {"--tiles", "64", "--mlp-batch", "2", "--mlp-tokens", "16", "--mlp-dim", "128", "--mlp-hidden-dim",
                   "256", "--mlp-blocks", "2"}});
}

TEST(WorkloadNumerics, SmokeWorkloadsOnTheWholeCard) {
  for (const char* name : {"gemm-smoke", "mlp-smoke"}) check_workload({name, {}});
}

}  // namespace
}  // namespace vez_sim
