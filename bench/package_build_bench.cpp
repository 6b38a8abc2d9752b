// The whole package build of every graph workload on the whole card, with a warm kernel cache, and
// the per-tile phases ("size_tile_code", "prepare_tile_code") once on all cores and once on one.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/build_phase_events.hpp"

#include "tovarin/command_line.hpp"
#include "tovarin/rules.hpp"
#include "tovarin/workload_graphs.hpp"
#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/package/build_package.hpp"
#include "vez_elf/toolchain.hpp"

namespace {

// Measures complete package builds, one registered benchmark per workload. The name and options
// pass through the command-line parser, the rules and the graph builder, giving a graph and a
// configuration that all the builds of a run share. An untimed build comes first, then one on all
// allowed cores, then one with the thread held to a single core. Per-tile phase times are gathered
// from log events during each build, and their ratio gives the speed-up.
struct Workload {
  tovarin::WorkloadBuild build;
  vez_codegen::package::PackageConfig config;
};

// `options` follow the workload's name on the command line.
Workload workload(const std::string& name, const std::vector<std::string>& options) {
  std::vector<std::string> argv{"tovarin", "--sdk", VEZ_BINARY_DIR "/sdk", "configuration.bin", "--workload", name};
  argv.insert(argv.end(), options.begin(), options.end());
  auto arguments = tovarin::parse_command_line(argv);
  auto values = tovarin::apply_rules(*arguments);
  auto built = tovarin::build_workload(*arguments, *values);
  if (!built) throw std::runtime_error(built.error().report());
  // Reads built->pipeline, so it must come before the next statement moves *built away.
  vez_codegen::package::PackageConfig config{vez_elf::Toolchain::from_sdk(arguments->sdk), values->runtime_source,
                                             values->runtime_source.parent_path(), built->pipeline};
  return Workload{std::move(*built), std::move(config)};
}

// Builds once and returns the wall time in seconds and the per-tile phases' milliseconds.
std::pair<double, double> timed_build(const Workload& w, std::string& label) {
  double per_tile_ms = 0;
  // Adds up both phases: 30 ms of sizing and 50 ms of preparing give 80. per_tile_ms is declared
  // before scope, so it outlives the subscription that writes to it.
  auto subscriber = bench::build_phase_subscriber([&](const std::string& phase, double elapsed_ms) {
    if (phase == "size_tile_code" || phase == "prepare_tile_code") per_tile_ms += elapsed_ms;
  });
  vez_base::log::ScopedSubscriber scope(subscriber);
  const auto start = std::chrono::steady_clock::now();
  auto package = vez_codegen::package::build_package(w.build.graph, w.config);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A failed build doesn't throw here: the label takes the start of the error text, and the times
  // cover the work up to the failure.
  label = package ? vez_base::format("{} tiles", package->tiles.size())
                  : vez_base::to_display(package.error()).substr(0, 70);
  return {seconds, per_tile_ms};
}

void build_workload_package(benchmark::State& state, const std::string& name, const std::vector<std::string>& options) {
  const Workload w = workload(name, options);
  std::string label;
  timed_build(w, label);  // warms the kernel cache
  for (auto _ : state) {
    auto [seconds, all_cores_ms] = timed_build(w, label);
    state.counters["build_s"] = seconds;
    state.counters["per_tile_all_ms"] = all_cores_ms;
    state.PauseTiming();
    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the lowest CPU the thread may use, which need not be CPU 0: with CPUs 4 to 7 allowed,
    // it picks 4.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    // Pid 0 means the calling thread. Threads it starts from here on inherit the mask, while
    // threads already running keep theirs.
    sched_setaffinity(0, sizeof one, &one);
    auto [one_seconds, one_core_ms] = timed_build(w, label);
    // Puts the saved mask back, or later builds would stay on one core too.
    sched_setaffinity(0, sizeof all, &all);
    state.counters["cores"] = CPU_COUNT(&all);
    state.counters["per_tile_one_ms"] = one_core_ms;
    // Gives 0 instead of dividing by zero when neither phase reported any time. 800 ms on one core
    // against 100 ms on all gives 8.
    state.counters["per_tile_speedup"] = all_cores_ms > 0 ? one_core_ms / all_cores_ms : 0;
    state.ResumeTiming();
  }
  state.SetLabel(label);
}

const bool registered = [] {
  // batched-gemm-smoke at the most tiles at which it fits (see the README).
  const std::pair<const char*, std::vector<std::string>> workloads[] = {
      {"gemm-smoke", {}},
      {"batched-gemm-smoke", {"--tiles", "832"}},
      {"mlp-smoke", {}},
      {"attention-smoke", {}},
      {"gemm-benchmark", {}},
      {"siglip-mlp-benchmark", {}},
      {"siglip-attention-benchmark", {}}};
  for (const auto& [name, options] : workloads) {
    benchmark::RegisterBenchmark(name, build_workload_package, std::string(name), options)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
