// Tile-program lowering and emission of every execution tile on the whole card, at one worker and
// at one worker per hardware thread; the second run reports its speed-up over the first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "tovarin/tile_program_stages_testing.hpp"
#include "vez_base/parallel_indices.hpp"

namespace {

namespace codegen = vez_codegen;

const tovarin::testing::TileProgramStages& stages(const std::string& name) {
  static std::map<std::string, std::unique_ptr<tovarin::testing::TileProgramStages>> cache;
  auto& entry = cache[name];
  // The MLP benchmark's first plan at its default batch is one only the package build plans again.
  const std::vector<std::string> options =
      name == "siglip-mlp-benchmark" ? std::vector<std::string>{"--mlp-batch", "2"} : std::vector<std::string>{};
  if (!entry) entry = tovarin::testing::tile_program_stages(name, options);
  return *entry;
}

// Seconds per iteration of the one-worker run, by workload.
std::map<std::string, double>& one_worker_seconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

void lower_and_emit(benchmark::State& state, const std::string& name) {
  const auto& s = stages(name);
  const codegen::RuntimeSymbols symbols = tovarin::testing::stand_in_symbols(s.kernels);
  const codegen::EmitOptions options{.base = 0x5C400};
  const auto workers = static_cast<std::size_t>(state.range(0));
  const std::uint16_t tiles = s.lowering->execution_tiles();
  std::vector<std::size_t> code_bytes(tiles);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    vez_base::parallel_indices(tiles, workers, [&](std::size_t, std::size_t t) {
      auto program = s.lowering->lower_tile(static_cast<std::uint16_t>(t));
      if (!program) throw std::runtime_error(vez_base::to_display(program.error()));
      auto generated = codegen::emit(*program, symbols, {}, options);
      if (!generated) throw std::runtime_error(vez_base::to_display(generated.error()));
      code_bytes[t] = generated->code.size();
    });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  seconds /= static_cast<double>(state.iterations());
  std::size_t total = 0;
  for (std::size_t bytes : code_bytes) total += bytes;
  state.counters["code_MB"] = static_cast<double>(total) / 1e6;
  if (workers == 1) {
    one_worker_seconds()[name] = seconds;
  } else if (auto one = one_worker_seconds().find(name); one != one_worker_seconds().end()) {
    state.counters["speedup"] = one->second / seconds;
  }
  state.SetLabel(vez_base::format("{} tiles, {} kernel runs, {} workers", tiles, s.low.kernel_runs.size(), workers));
}

const bool registered = [] {
  const auto all = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  for (const char* name : {"gemm-smoke", "siglip-mlp-benchmark"}) {
    benchmark::RegisterBenchmark(vez_base::format("{}/lower_and_emit", name).c_str(), lower_and_emit,
                                 std::string(name))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Arg(1)
        ->Arg(all)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
