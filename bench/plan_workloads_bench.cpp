// Planning of every graph workload with its default options on the whole card: the hot path of
// the program's first build phase.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tovarin/command_line.hpp"
#include "tovarin/rules.hpp"
#include "tovarin/workload_graphs.hpp"
#include "vez_base/format.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/mid/lower.hpp"

namespace {

tovarin::WorkloadBuild workload(const std::string& name) {
  std::vector<std::string> argv{"tovarin", "--sdk", "/sdk", "configuration.bin", "--workload", name};
  auto arguments = tovarin::parse_command_line(argv);
  auto values = tovarin::apply_rules(*arguments);
  auto built = tovarin::build_workload(*arguments, *values);
  if (!built) throw std::runtime_error(built.error().report());
  return std::move(*built);
}

void plan_workload(benchmark::State& state, const std::string& name) {
  const tovarin::WorkloadBuild build = workload(name);
  const vez_codegen::cost::Vez21CostModel model;
  for (auto _ : state) {
    auto program = vez_codegen::mid::lower(build.graph, build.pipeline, model);
    // A workload the card cannot hold is timed up to its planning error.
    state.SetLabel(program ? vez_base::format("{} values", program->values.size())
                           : vez_base::to_display(program.error()).substr(0, 60));
    benchmark::DoNotOptimize(program);
  }
}

const bool registered = [] {
  for (const char* name : {"gemm-smoke", "batched-gemm-smoke", "mlp-smoke", "attention-smoke", "gemm-benchmark",
                           "siglip-mlp-benchmark", "siglip-attention-benchmark"}) {
    benchmark::RegisterBenchmark(name, plan_workload, std::string(name))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  return true;
}();

}  // namespace
