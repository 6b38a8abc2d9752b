// Every exchange phase of a workload on the whole card run through the card's exchange fabric,
// from the rows exchange lowering builds: gemm-smoke's single phase lands 69 M words through 2.17 M
// windows. Run it on 8 cores with `taskset -c 0-7`.
#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/card/fabric/exchange_fabric.hpp"
#include "sim/card/fabric/paged_tile_memory.hpp"
#include "tovarin/lowered_workload_testing.hpp"
#include "vez_base/format.hpp"
#include "vez_codegen/exchange/lower_exchanges.hpp"
#include "vez_codegen/place/placement.hpp"
#include "vez_exchange/topology.hpp"

namespace {

struct Phases {
  std::vector<std::vector<vez_sim::FabricTile>> tiles;  // by phase
  std::vector<vez_codegen::exchange::PhysicalExchangePhase> physical;
  std::size_t tile_count = 0;
};

// Lowered once per workload; the benchmark times the fabric alone.
const Phases& phases(const std::string& name, const std::vector<std::string>& options) {
  static std::map<std::string, Phases> cache;
  if (auto found = cache.find(name); found != cache.end()) return found->second;
  auto lowered = tovarin::testing::lowered_workload(name, options);
  const std::vector<vez_codegen::memory::AddressRange> ranges{{0x586E0, 0x80000}};
  auto placement = vez_codegen::place::place_with_standard_ranges(lowered.low, ranges);
  if (!placement) throw std::runtime_error(vez_base::to_display(placement.error()));
  const auto topology = vez_exchange::Topology::k600();
  auto physical = vez_codegen::exchange::lower_exchanges(lowered.low, *placement, topology, false);
  if (!physical) throw std::runtime_error(vez_base::to_display(physical.error()));
  Phases& out = cache[name];
  out.physical = std::move(*physical);
  out.tile_count = lowered.low.tile_count;
  for (const auto& phase : out.physical) {
    std::vector<vez_sim::FabricTile>& tiles = out.tiles.emplace_back();
    for (std::uint16_t t = 0; t < lowered.low.tile_count; ++t) {
      tiles.push_back(vez_sim::FabricTile{*topology.physical(t), phase.rows[t], phase.control_words[t]});
    }
  }
  return out;
}

void run_phases(benchmark::State& state, const std::string& name, const std::vector<std::string>& options) {
  const Phases& p = phases(name, options);
  vez_sim::PagedTileMemory memory(p.tile_count);
  std::uint64_t landed = 0;
  for (auto _ : state) {
    landed = 0;
    for (const auto& tiles : p.tiles) {
      auto run = vez_sim::run_exchange_phase(tiles, memory);
      if (!run) throw std::runtime_error(vez_base::to_display(run.error()));
      landed += run->words_landed;
    }
  }
  state.counters["phases"] = static_cast<double>(p.tiles.size());
  state.counters["words_landed"] = static_cast<double>(landed);
}

BENCHMARK_CAPTURE(run_phases, gemm-smoke, std::string("gemm-smoke"), std::vector<std::string>{})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_phases, batched-gemm-smoke/512, std::string("batched-gemm-smoke"),
                  std::vector<std::string>{"--tiles", "512"})
    ->Unit(benchmark::kMillisecond);
// One small phase on the whole card, and many phases of all sizes.
BENCHMARK_CAPTURE(run_phases, attention-smoke, std::string("attention-smoke"), std::vector<std::string>{})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_phases, siglip-attention-benchmark, std::string("siglip-attention-benchmark"), std::vector<std::string>{})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_phases, siglip-mlp-benchmark, std::string("siglip-mlp-benchmark"), std::vector<std::string>{})
    ->Unit(benchmark::kMillisecond);

}  // namespace
