// The stages after planning on the whole card: tile lowering, shard placement and exchange
// lowering, each at one worker and at one worker per hardware thread the process may use (run
// under `taskset -c 0-7` for eight cores).
#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tovarin/lowered_workload_testing.hpp"
#include "vez_base/format.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/exchange/lower_exchanges.hpp"
#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/mid/lower.hpp"
#include "vez_codegen/place/placement.hpp"

namespace {

// Times three build stages separately, each fed with the cached result of the stage before it. The
// first request for a workload plans, lowers and places it; later benchmarks of that workload
// reuse the result. Every timed iteration recomputes its own stage from this unchanged input and
// drops the output, so a slow or changed stage doesn't disturb the timing input of the next. The
// same address ranges serve the cached placement and the timed one.
const std::vector<std::pair<std::uint32_t, std::uint32_t>> standard_ranges{{0x586E0, 0x80000}};

struct Stages {
  vez_codegen::mid::PipelineConfig pipeline;
  vez_codegen::mid::MidGraph planned;
  vez_codegen::low::LowProgram program;
  vez_codegen::place::Placement placement;
};

// Planned and lowered once per workload; the benchmarks time the stage they name.
const Stages& stages(const std::string& name) {
  // References into a std::map stay valid when other workloads are inserted, so callers may keep
  // the one returned here.
  static std::map<std::string, Stages> cache;
  if (auto found = cache.find(name); found != cache.end()) return found->second;
  auto lowered = tovarin::testing::lowered_workload(name);
  // Placement reads lowered.low, so it must run before that program is moved into the cache. If it
  // fails, nothing is cached and the next call starts over.
  auto placement = vez_codegen::place::place_with_standard_ranges(lowered.low, standard_ranges);
  if (!placement) throw std::runtime_error(vez_base::to_display(placement.error()));
  return cache
      .emplace(name, Stages{lowered.built.pipeline, std::move(lowered.planned), std::move(lowered.low),
                            std::move(*placement)})
      .first->second;
}

// The cached input is fetched before the loop, so planning isn't part of the measured time. The
// label comes from the freshly lowered program.
void lower(benchmark::State& state, const std::string& name) {
  const Stages& s = stages(name);
  const auto workers = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto program = vez_codegen::low::lower_to_tiles(s.planned, s.pipeline, workers);
    if (!program) throw std::runtime_error(vez_base::to_display(program.error()));
    state.SetLabel(vez_base::format("{} shards, {} kernel runs", program->shards.size(), program->kernel_runs.size()));
    benchmark::DoNotOptimize(program);
  }
}

void place(benchmark::State& state, const std::string& name) {
  const Stages& s = stages(name);
  const auto workers = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto placement = vez_codegen::place::place_with_standard_ranges(s.program, standard_ranges, workers);
    if (!placement) throw std::runtime_error(vez_base::to_display(placement.error()));
    benchmark::DoNotOptimize(placement);
  }
  // Counts one source plus all destinations of each exchange, so an exchange with three
  // destinations adds 4. This runs after the loop and is not timed.
  std::size_t endpoints = 0;
  for (const auto& phase : s.program.exchange_phases) {
    for (const auto& exchange : phase.exchanges) endpoints += 1 + exchange.destinations.size();
  }
  state.SetLabel(vez_base::format("{} phases, {} exchange endpoints", s.program.exchange_phases.size(), endpoints));
}

// Uses the cached placement, not one made by the place benchmark, so the three stages can run
// alone or in any order.
void lower_exchanges(benchmark::State& state, const std::string& name) {
  const Stages& s = stages(name);
  const auto topology = vez_exchange::Topology::k600();
  const auto workers = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto phases = vez_codegen::exchange::lower_exchanges(s.program, s.placement, topology, false, workers);
    if (!phases) throw std::runtime_error(vez_base::to_display(phases.error()));
    benchmark::DoNotOptimize(phases);
  }
}

const bool registered = [] {
  const auto all = static_cast<std::int64_t>(vez_base::hardware_threads());
  using Stage = void (*)(benchmark::State&, const std::string&);
  // Inside this lambda the array hides the function stages(). The last number is the iteration
  // count, fixed for each stage.
  const std::tuple<const char*, Stage, int> stages[] = {
      {"lower_to_tiles", lower, 3}, {"place", place, 10}, {"lower_exchanges", lower_exchanges, 3}};
  for (const char* name : {"gemm-smoke", "siglip-mlp-benchmark"}) {
    for (const auto& [stage, run, iterations] : stages) {
      // Two workloads and three stages give six registrations, each run at two worker counts. The
      // formatted name is a temporary that lives until the end of this statement, long enough for
      // the library to copy it.
      benchmark::RegisterBenchmark(vez_base::format("{}/{}", name, stage).c_str(), run, std::string(name))
          ->Unit(benchmark::kMillisecond)
          ->Arg(1)
          ->Arg(all)
          ->ArgName("workers")
          ->Iterations(iterations)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
