// Exchange lowering on the whole card, at one worker and at one worker per hardware thread, after
// planning, tile lowering and placement done once per workload.
#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tovarin/command_line.hpp"
#include "tovarin/rules.hpp"
#include "tovarin/workload_graphs.hpp"
#include "vez_base/format.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/exchange/lower_exchanges.hpp"
#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/mid/lower.hpp"
#include "vez_codegen/place/placement.hpp"

namespace {

// The tile program and the placement made from it, kept as a pair because exchange lowering reads
// both and they must describe the same workload.
struct Stages {
  vez_codegen::low::LowProgram program;
  vez_codegen::place::Placement placement;
};

// Takes a workload through parsing, rules, graph building, planning, tile lowering and placement
// on the first call for its name, and returns the stored result afterwards. References stay valid
// while other workloads are added, because std::map does not move its entries.
const Stages& stages(const std::string& name) {
  static std::map<std::string, Stages> cache;
  if (auto found = cache.find(name); found != cache.end()) return found->second;
  std::vector<std::string> argv{"tovarin", "--sdk", "/sdk", "configuration.bin", "--workload", name};
  auto arguments = tovarin::parse_command_line(argv);
  auto values = tovarin::apply_rules(*arguments);
  auto built = tovarin::build_workload(*arguments, *values);
  if (!built) throw std::runtime_error(built.error().report());
  const vez_codegen::cost::Vez21CostModel model;
  auto planned = vez_codegen::mid::lower(built->graph, built->pipeline, model);
  if (!planned) throw std::runtime_error(vez_base::to_display(planned.error()));
  auto program = vez_codegen::low::lower_to_tiles(*planned, built->pipeline);
  if (!program) throw std::runtime_error(vez_base::to_display(program.error()));
  // The range runs from 0x586E0 up to 0x80000, which is 0x27920 or 162,080 bytes a tile.
  const std::vector<vez_codegen::memory::AddressRange> ranges{{0x586E0, 0x80000}};
  auto placement = vez_codegen::place::place_with_standard_ranges(*program, ranges);
  if (!placement) throw std::runtime_error(vez_base::to_display(placement.error()));
  // Reached only when planning, lowering and placement have all succeeded, so a workload that
  // throws leaves no half-built entry in the cache.
  return cache.emplace(name, Stages{std::move(*program), std::move(*placement)}).first->second;
}

// Fetches the stages before the loop, so the first run's long preparation is not timed. The
// benchmark argument is the worker count passed to the lowering.
void lower_exchanges(benchmark::State& state, const std::string& name) {
  const Stages& s = stages(name);
  const auto workers = static_cast<std::size_t>(state.range(0));
  const vez_exchange::Topology topology = vez_exchange::Topology::k600();
  std::size_t words = 0;
  for (auto _ : state) {
    auto phases = vez_codegen::exchange::lower_exchanges(s.program, s.placement, topology, false, workers);
    if (!phases) throw std::runtime_error(vez_base::to_display(phases.error()));
    // Reset on each pass so that the label shows the words of one lowering; without it, three
    // iterations would report three times the total.
    words = 0;
    for (const auto& phase : *phases) {
      for (const auto& row : phase.rows) words += row.size();
    }
    benchmark::DoNotOptimize(phases);
  }
  state.SetLabel(vez_base::format("{} phases, {} row words", s.program.exchange_phases.size(), words));
}

// The lambda runs while the program's static objects are initialized, which registers the
// benchmarks before main looks for them. The bool exists only to hold that initializer.
const bool registered = [] {
  // hardware_concurrency may return 0 when the count is unknown, and the maximum with 1 keeps the
  // worker count from being zero. On a machine with one hardware thread both arguments are 1 and
  // the same case runs twice.
  const auto all = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  for (const char* name : {"gemm-smoke", "siglip-mlp-benchmark"}) {
    // Wall time is what compares the two worker counts: the default CPU time covers the
    // benchmark's own thread and would leave out work done on others.
    benchmark::RegisterBenchmark(vez_base::format("{}/lower_exchanges", name).c_str(), lower_exchanges,
                                 std::string(name))
        ->Unit(benchmark::kMillisecond)
        ->Arg(1)
        ->Arg(all)
        ->ArgName("workers")
        ->Iterations(3)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
