// The host exchange plan of real workloads on the whole card: bindings from the placement, then
// every tile's host program, as the package build makes it (once per pass).
#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovarin/lowered_workload_testing.hpp"
#include "vez_base/format.hpp"
#include "vez_codegen/host/host_plan.hpp"
#include "vez_codegen/package/bindings.hpp"
#include "vez_codegen/place/placement.hpp"

namespace {

using vez_codegen::host::DataRange;

// The topology has a default initializer, so the cache entry can be built from the program and
// placement alone.
struct Stages {
  vez_codegen::low::LowProgram program;
  vez_codegen::place::Placement placement;
  vez_exchange::Topology topology = vez_exchange::Topology::k600();
};

// Unwraps a result or throws its error as text, which ends the benchmark program instead of timing
// a failed plan. The error type is fixed, so only results carrying PackageBuildError are accepted.
template <class T>
T must(std::expected<T, vez_codegen::package::PackageBuildError> value) {
  if (!value) throw std::runtime_error(vez_base::to_display(value.error()));
  return std::move(*value);
}

// Planned, lowered and placed once per workload.
const Stages& stages(const std::string& name) {
  static std::map<std::string, Stages> cache;
  if (auto found = cache.find(name); found != cache.end()) return found->second;
  auto lowered = tovarin::testing::lowered_workload(name);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> standard{{0x586E0, 0x80000}};
  auto placement = vez_codegen::place::place_with_standard_ranges(lowered.low, standard);
  if (!placement) throw std::runtime_error(vez_base::to_display(placement.error()));
  // The program is moved only here, after placement has finished reading it.
  return cache.emplace(name, Stages{std::move(lowered.low), std::move(*placement)}).first->second;
}

// Prepares the free memory ranges once, then times the three sets of bindings together with the
// plan made from them, since the package build makes all four in a pass.
void host_plan(benchmark::State& state, const std::string& name) {
  const Stages& s = stages(name);
  const auto& table = s.topology.table();
  // Ranges are indexed by physical tile, while the placement lists its free ranges by logical
  // tile. Every physical tile starts with the whole span of 588,064 bytes, and those to which no
  // placed logical tile maps keep it.
  std::vector<std::vector<DataRange>> ranges(table.size(), {{0x586E0, 0xE8000}});
  for (std::size_t logical = 0; logical < s.placement.free_standard_ranges.size(); ++logical) {
    // The default span has to go before the placement's ranges are added; left in, it would offer
    // the plan memory that the placement has already filled. A tile with no free range ends with
    // an empty list.
    ranges[table[logical]].clear();
    for (const auto& range : s.placement.free_standard_ranges[logical]) {
      ranges[table[logical]].emplace_back(range.first, range.second);
    }
  }
  std::size_t chunks = 0;
  for (auto _ : state) {
    const auto inputs = must(vez_codegen::package::input_bindings(s.program, s.placement, s.topology));
    const auto weights = must(vez_codegen::package::weight_bindings(s.program, s.placement, s.topology));
    const auto outputs = must(vez_codegen::package::output_bindings(s.program, s.placement, s.topology));
    auto plan = must(vez_codegen::host::plan(weights, inputs, outputs, static_cast<std::uint16_t>(table.size()),
                                             0x5C000, ranges));
    // Starts again on every pass, so the label gives the chunks of a single plan: the inputs and
    // outputs of all its calls added up.
    chunks = 0;
    for (const auto& call : plan.exchange.calls) chunks += call.inputs.size() + call.outputs.size();
    benchmark::DoNotOptimize(plan);
  }
  state.SetLabel(vez_base::format("{} chunks", chunks));
}

const bool registered = [] {
  for (const char* name : {"gemm-smoke", "mlp-smoke", "attention-smoke", "gemm-benchmark", "siglip-mlp-benchmark",
                           "siglip-attention-benchmark"}) {
    // The formatted name is a temporary, which is fine because the library copies it during
    // registration. The workload name is passed as its own string for the same reason: the
    // benchmark runs long after this loop.
    benchmark::RegisterBenchmark(vez_base::format("{}/host_plan", name).c_str(), host_plan, std::string(name))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  return true;
}();

}  // namespace
