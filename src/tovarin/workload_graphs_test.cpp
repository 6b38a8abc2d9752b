/*
 * Checks the graphs and pipeline settings that command-line options lead to, without planning or
 * lowering them. The tests pass option lists through the real parser and rule step before
 * build_workload, so their defaults are those of the command line. Most tests are tables of
 * options and expected results, compared as printed text, shapes or exact messages. Expected value
 * ids follow from the order in which a graph makes its inputs, so reordering input creation breaks
 * several tests at once.
 */
#include "tovarin/workload_graphs.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tovarin/command_line.hpp"
#include "vez_base/debug.hpp"

namespace tovarin {
namespace {

using vez_codegen::graph::GraphInputRole;
using vez_codegen::graph::OperationKind;
using vez_codegen::graph::ValueId;
using vez_codegen::mid::Layout;
using vez_codegen::mid::Precision;
using vez_codegen::mid::TensorFormat;

// Puts the program name, SDK path and configuration file ahead of the tested options. A parse
// failure throws, so it ends the test as an exception and cannot pass for one of the errors a test
// expects from the later steps.
Arguments parse(std::initializer_list<std::string> options) {
  std::vector<std::string> argv{"tovarin", "--sdk", "/sdk", "configuration.bin"};
  argv.insert(argv.end(), options);
  auto parsed = parse_command_line(argv);
  if (!parsed) throw std::runtime_error(parsed.error().output);
  return *parsed;
}

// Errors from the rules and from build_workload come back through the same type, so a test sees
// the message but not which step refused.
std::expected<WorkloadBuild, Error> build(std::initializer_list<std::string> options) {
  Arguments arguments = parse(options);
  auto values = apply_rules(arguments);
  if (!values) return std::unexpected(values.error());
  return build_workload(arguments, *values);
}

// name, role and shape of every input, in the order the graph made them
std::string input_summary(const vez_codegen::graph::ComputeGraph& graph) {
  std::string out;
  for (const auto& input : graph.inputs) {
    // Each input ends with "; ", the last one too, which is why the expected strings carry a
    // trailing space. A graph without inputs gives an empty string.
    out += input.name + " " + vez_base::to_debug(input.role) + " " + vez_base::to_debug(input.shape.dimensions) + "; ";
  }
  return out;
}

TEST(WorkloadGraphs, InputsInTheOrderTheRunsFeedThem) {
  struct Case {
    // The brace-initialised array keeps the strings behind these lists alive as long as itself. A
    // Case copied somewhere that outlives the array would hold dangling options.
    std::initializer_list<std::string> options;
    std::string inputs;
  };
  const Case cases[] = {
      {{"--workload", "gemm-smoke", "--tiles", "64"}, "left HostInput [1, 64, 64]; right Parameter [1, 64, 4096]; "},
      {{"--workload", "batched-gemm-smoke", "--tiles", "64"},
       "left HostInput [3, 64, 64]; right Parameter [1, 64, 4096]; "},
      {{"--workload", "mlp-smoke", "--tiles", "64"},
       "left HostInput [64, 64]; right.0 Parameter [64, 64]; right.1 Parameter [64, 64]; "},
      {{"--workload", "attention-smoke"},
       "query HostInput [4, 17, 16]; key HostInput [4, 19, 16]; value HostInput [4, 19, 12]; "},
      {{"--workload", "gemm-benchmark"}, "left HostInput [131072, 64]; right Parameter [64, 64]; "},
      {{"--workload", "siglip-mlp-benchmark"},
       "left HostInput [4, 729, 1152]; right.0 Parameter [1, 1152, 4304]; right.1 Parameter [1, 4304, 1152]; "},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-blocks", "2", "--mlp-dim", "64"},
       "left HostInput [4, 729, 64]; right.0.0 Parameter [1, 64, 256]; right.0.1 Parameter [1, 256, 64]; "
       "right.1.0 Parameter [1, 64, 256]; right.1.1 Parameter [1, 256, 64]; "},
      {{"--workload", "siglip-attention-benchmark"},
       "input HostInput [1, 729, 1152]; query.weight Parameter [1152, 1152]; key.weight Parameter [1152, 1152]; "
       "value.weight Parameter [1152, 1152]; "},
      {{"--workload", "diagnostic"}, ""},
  };
  for (const Case& c : cases) {
    auto built = build(c.options);
    // The result is dereferenced below, so a failed build must stop here; this also ends the test
    // before the remaining cases.
    ASSERT_TRUE(built) << built.error().report();
    EXPECT_EQ(input_summary(built->graph), c.inputs) << *c.options.begin();
    // The diagnostic graph has no operations and so no output. The other graphs have exactly one.
    EXPECT_EQ(built->graph.outputs.size(), built->graph.operations.empty() ? 0u : 1u);
  }
}

// Shapes are read from the graph's own inference, by the id of its single output. In the batched
// case the 4096 columns are 64 times the 64 tiles. For attention the leading dimension is batch
// times heads, 1 x 16 or 2 x 4.
TEST(WorkloadGraphs, OutputShapes) {
  struct Case {
    std::initializer_list<std::string> options;
    std::vector<std::uint32_t> output;
  };
  const Case cases[] = {
      {{"--workload", "batched-gemm-smoke", "--tiles", "64"}, {3, 64, 4096}},
      {{"--workload", "mlp-smoke", "--tiles", "128"}, {128, 64}},
      {{"--workload", "attention-smoke"}, {4, 17, 12}},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-blocks", "3"}, {4, 729, 1152}},
      {{"--workload", "siglip-attention-benchmark"}, {16, 729, 72}},
      {{"--workload", "siglip-attention-benchmark", "--attention-batch", "2", "--attention-heads", "4"},
       {8, 729, 72}},
  };
  for (const Case& c : cases) {
    auto built = build(c.options);
    ASSERT_TRUE(built) << built.error().report();
    ASSERT_EQ(built->graph.outputs.size(), 1u);
    EXPECT_EQ(built->graph.shapes.at(built->graph.outputs[0]).dimensions, c.output);
  }
}

// Pins the two forms the MLP benchmark can take. One block is three operations in a row with no
// sequences; two blocks are a single repeat whose body holds the same three.
TEST(WorkloadGraphs, OneMlpBlockIsAPlainChainAndMoreBlocksOneRepeat) {
  auto one = build({"--workload", "siglip-mlp-benchmark"});
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->graph.sequences.empty());
  ASSERT_EQ(one->graph.operations.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<OperationKind::Gelu>(one->graph.operations[1].kind));

  auto two = build({"--workload", "siglip-mlp-benchmark", "--mlp-blocks", "2"});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->graph.sequences.size(), 2u);
  EXPECT_EQ(two->graph.sequences[0].name, "MLP up weights");
  // The left input is value 0, block 0 makes values 1 and 2, and block 1 makes 3 and 4. Taking
  // every second id gives 1 and 3 for up, 2 and 4 for down.
  EXPECT_EQ(two->graph.sequences[0].values, (std::vector<ValueId>{{1}, {3}}));
  EXPECT_EQ(two->graph.sequences[1].name, "MLP down weights");
  EXPECT_EQ(two->graph.sequences[1].values, (std::vector<ValueId>{{2}, {4}}));
  ASSERT_EQ(two->graph.operations.size(), 1u);
  const auto& repeat = std::get<OperationKind::Repeat>(two->graph.operations[0].kind);
  EXPECT_EQ(repeat.count, 2u);
  EXPECT_EQ(repeat.carried_inputs, 1u);
  EXPECT_EQ(repeat.invariant_inputs, 0u);
  EXPECT_EQ(repeat.body.operations.size(), 3u);
  // The repeat's result is the graph's output directly, with no operation after the loop.
  EXPECT_EQ(two->graph.outputs, two->graph.operations[0].results);
  // left first, then the up weights, then the down weights
  EXPECT_EQ(two->pipeline.automatic_inputs.size(), 5u);
  EXPECT_TRUE(two->pipeline.input_formats.empty());
}

// An input is either given a full format or left automatic with only a precision. The two maps are
// filled by different workloads, and for the smoke MLP the automatic one must stay empty.
TEST(WorkloadGraphs, InputFormatsAndAutomaticInputs) {
  auto smoke = build({"--workload", "mlp-smoke", "--tiles", "64"});
  ASSERT_TRUE(smoke);
  // The first 64 is the block width and the second the tile count from the options.
  const TensorFormat left{Precision::F16, Layout::amp_left(64, 64)};
  const TensorFormat right{Precision::F16, Layout::amp_right(64, 64)};
  EXPECT_EQ(smoke->pipeline.input_formats,
            (std::map<ValueId, TensorFormat>{{ValueId{0}, left}, {ValueId{1}, right}, {ValueId{2}, right}}));
  EXPECT_TRUE(smoke->pipeline.automatic_inputs.empty());

  auto attention = build({"--workload", "siglip-attention-benchmark"});
  ASSERT_TRUE(attention);
  EXPECT_EQ(attention->pipeline.automatic_inputs,
            (std::map<ValueId, Precision>{{ValueId{0}, Precision::F16},
                                          {ValueId{1}, Precision::F16},
                                          {ValueId{2}, Precision::F16},
                                          {ValueId{3}, Precision::F16}}));
}

TEST(WorkloadGraphs, PlanningSettingsFromOptions) {
  auto plain = build({"--workload", "gemm-smoke", "--tiles", "64"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->pipeline.tile_count, 64);
  EXPECT_EQ(plain->pipeline.tile_memory_budget, vez_codegen::mid::default_tile_memory_budget);
  EXPECT_EQ(plain->pipeline.conversion_streaming, 1);
  EXPECT_FALSE(plain->pipeline.exchange_diagnostics);

  // An explicit budget of 0 must arrive as 0 and not be mistaken for an absent option, which would
  // give the default.
  auto tuned = build({"--workload", "gemm-smoke", "--tile-memory-budget-kib", "0", "--stream-conversions",
                      "--exchange-diagnostics"});
  ASSERT_TRUE(tuned);
  EXPECT_EQ(tuned->pipeline.tile_memory_budget, 0u);
  EXPECT_EQ(tuned->pipeline.conversion_streaming, 2);
  EXPECT_TRUE(tuned->pipeline.exchange_diagnostics);

  // The largest KiB count whose byte value fits 64 bits: times 1024 it is 2^64 - 1024. One more
  // KiB gives 2^64, the overflow case in the message test.
  auto largest = build({"--tile-memory-budget-kib", "18014398509481983"});
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->pipeline.tile_memory_budget, 18446744073709550592u);
}

// Profiling follows --no-profile only for workloads 4 to 7; the others keep the default.
TEST(WorkloadGraphs, ProfilingOnlyForBenchmarkWorkloads) {
  struct Case {
    std::initializer_list<std::string> options;
    bool profiling;
  };
  const Case cases[] = {
      {{"--workload", "gemm-smoke", "--tiles", "64"}, false},
      {{"--workload", "mlp-smoke", "--tiles", "64"}, false},
      {{"--workload", "attention-smoke"}, true},
      {{"--workload", "attention-smoke", "--no-profile"}, false},
      {{"--workload", "gemm-benchmark"}, true},
      {{"--workload", "siglip-mlp-benchmark", "--no-profile"}, false},
      {{"--workload", "siglip-attention-benchmark"}, true},
  };
  for (const Case& c : cases) {
    auto built = build(c.options);
    ASSERT_TRUE(built) << built.error().report();
    // The second option is the workload's name, which tells the table rows apart in a failure.
    EXPECT_EQ(built->pipeline.profiling, c.profiling) << *(c.options.begin() + 1);
  }
}

// Messages are compared whole, so rewording one in the code means changing it here. Each bad
// option is chosen to trip one particular check: 96 is no multiple of 64, and 1,073,741,823 leaves
// remainder 63.
TEST(WorkloadGraphs, ShapeChecksAndTheirMessages) {
  struct Case {
    std::initializer_list<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {{"--workload", "attention-smoke", "--tiles", "3"}, "attention workload requires at least 4 tiles"},
      {{"--workload", "gemm-benchmark", "--benchmark-inner", "96"},
       "benchmark rows must be nonzero and inner/columns must be nonzero multiples of 64"},
      {{"--workload", "gemm-benchmark", "--benchmark-rows", "0"},
       "benchmark rows must be nonzero and inner/columns must be nonzero multiples of 64"},
      {{"--workload", "gemm-benchmark", "--benchmark-columns", "0"},
       "benchmark rows must be nonzero and inner/columns must be nonzero multiples of 64"},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1073741823"},
       "MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple of 64"},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-hidden-dim", "0"},
       "MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple of 64"},
      // the shape check comes first: blocks 0 with a bad shape reports the shape
      {{"--workload", "siglip-mlp-benchmark", "--mlp-blocks", "0", "--mlp-tokens", "0"},
       "MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple of 64"},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-blocks", "0"}, "--mlp-blocks must be nonzero"},
      {{"--workload", "siglip-attention-benchmark", "--attention-heads", "59652324"}, "attention model width overflow"},
      {{"--workload", "gemm-smoke", "--tile-memory-budget-kib", "18014398509481984"}, "tile SRAM budget overflow"},
  };
  for (const Case& c : cases) {
    auto built = build(c.options);
    ASSERT_FALSE(built) << *(c.options.begin() + 1);
    EXPECT_EQ(built.error().report(), c.message);
  }
  // The accepted side of two limits: 4 tiles is the least attention takes, and a single row is
  // enough since rows need no multiple of 64.
  EXPECT_TRUE(build({"--workload", "attention-smoke", "--tiles", "4"}));
  EXPECT_TRUE(build({"--workload", "gemm-benchmark", "--benchmark-rows", "1"}));
}

// With one block the index disappears from the name. With 12 blocks, block 11 keeps its plain
// decimal index with no padding.
TEST(WorkloadGraphs, MlpWeightNames) {
  EXPECT_EQ(mlp_weight_name(1, 0, 0), "right.0");
  EXPECT_EQ(mlp_weight_name(1, 0, 1), "right.1");
  EXPECT_EQ(mlp_weight_name(2, 0, 1), "right.0.1");
  EXPECT_EQ(mlp_weight_name(12, 11, 0), "right.11.0");
}

}  // namespace
}  // namespace tovarin
