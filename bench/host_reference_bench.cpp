// The host reference of a diagnostic run on the largest operands of the benchmark workloads: one
// MLP GEMM of 2,916 tokens (1,152 by 4,304 weights) and one attention head block.
#include <benchmark/benchmark.h>

#include "tovarin/diagnostic/diagnostic_inputs.hpp"
#include "tovarin/diagnostic/host_evaluator.hpp"

namespace {

namespace diagnostic = tovarin::diagnostic;
namespace graph = vez_codegen::graph;

// Builds a tensor of the given shape whose values follow from the seed and the element index. An
// empty shape gives one element, since the product starts at 1.
diagnostic::HostTensor generated(std::vector<std::uint32_t> shape, std::uint64_t seed) {
  std::uint64_t count = 1;
  for (std::uint32_t d : shape) count *= d;
  // The shape is moved here, so the element count must be worked out first. For {1, 2916, 1152} it
  // is 3,359,232.
  diagnostic::HostTensor tensor{std::move(shape), std::vector<float>(count)};
  for (std::uint64_t i = 0; i < count; ++i) tensor.values[i] = diagnostic::generated_value(seed, 0.25f, i);
  return tensor;
}

// Wraps the inputs as a single operation and times only its evaluation. Inputs take value ids from
// 0 upwards and the output takes 100, so the ids stay apart for the two or three operands used
// here.
void run(benchmark::State& state, graph::OperationKind kind, std::vector<diagnostic::HostTensor> inputs) {
  const graph::ComputeGraph none;
  graph::Operation operation{{}, {graph::ValueId{100}}, std::move(kind), {}};
  diagnostic::ValueMap values;
  for (std::uint32_t i = 0; i < inputs.size(); ++i) {
    operation.inputs.push_back(graph::ValueId{i});
    values[graph::ValueId{i}] = std::move(inputs[i]);
  }
  for (auto _ : state) {
    auto done = diagnostic::evaluate_operations({operation}, none, values, {});
    benchmark::DoNotOptimize(done);
  }
}

void BM_SiglipMlpGemm(benchmark::State& state) {
  run(state, graph::OperationKind::Gemm{}, {generated({1, 2916, 1152}, 1), generated({1152, 4304}, 2)});
}
BENCHMARK(BM_SiglipMlpGemm)->Unit(benchmark::kMillisecond)->Iterations(1);

// The three operands have the same shape, 839,808 values each, and differ by seed so that they are
// not copies of one another.
void BM_SiglipAttentionHeads(benchmark::State& state) {
  run(state, graph::OperationKind::FlashAttention{},
      {generated({16, 729, 72}, 3), generated({16, 729, 72}, 4), generated({16, 729, 72}, 5)});
}
BENCHMARK(BM_SiglipAttentionHeads)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
