// Each smoke workload end to end as the program runs it on the simulated card, with the time of
// every step: build the package, write it and read it back, open and load the card, run the host
// calls until every tile halts, and make the inputs and check the outputs on the host.
//
// batched-gemm-smoke runs at 512 execution tiles, the largest tile count at which it plans,
// places and passes: its [3, T, 64·T] F16 output is 384·T bytes a tile, 565,248 at 1472 tiles,
// which with the 49,152 bytes of package support is more than the 588,064 the planner may fill.
// With the operands beside it no plan fits from 1088 tiles up, and placement refuses the plans
// chosen from 576 to 1024 tiles.
//
// The kernel cache is the one the environment selects; run the benchmark twice to see the build
// with a warm cache. Run it on 8 cores with `taskset -c 0-7`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/build_phase_events.hpp"

#include "sim/card/registration.hpp"
#include "tovarin/command_line.hpp"
#include "tovarin/graph_attempt.hpp"
#include "tovarin/hardware_attempt.hpp"
#include "tovarin/heap.hpp"
#include "tovarin/host_run.hpp"
#include "tovarin/package_file.hpp"
#include "tovarin/rules.hpp"
#include "tovarin/workload_graphs.hpp"
#include "vez_base/background_release.hpp"
#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/package/build_package.hpp"
#include "vez_elf/toolchain.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Steps {
  double build = 0;
  double file = 0;  // writing the package and reading it back
  double load = 0;  // opening the card, replaying its configuration, loading every tile
  double run = 0;   // the host calls and the wait for every tile to halt
  double check = 0; // making the inputs and checking the outputs
  std::string phases;  // the build's phases, "name=ms" each
  std::string lines;   // the workload's report lines
};

// A build failure, a failed step or a failed check: the benchmark reports it and skips.
struct StepFailed {
  std::string message;
};

template <class T>
T value_or_fail(std::expected<T, tovarin::Error> result) {
  if (!result) throw StepFailed{result.error().report()};
  return std::move(*result);
}

void succeed_or_fail(std::expected<void, tovarin::Error> result) {
  if (!result) throw StepFailed{result.error().report()};
}

class ScratchFolder {
 public:
  ScratchFolder() : path_(fs::temp_directory_path() / vez_base::format("end_to_end_bench_{}", ::getpid())) {
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Steps run_end_to_end(const std::string& workload, const std::string& tiles, const fs::path& package_path) {
  std::vector<std::string> argv{"tovarin",   "--sdk",   VEZ_BINARY_DIR "/sdk", VEZ_BINARY_DIR "/sdk/capture.vezcfg",
                                "--workload", workload, "--tiles",             tiles,
                                "--device",   "sim:",   "--package",           package_path.string()};
  auto parsed = tovarin::parse_command_line(argv);
  if (!parsed) throw StepFailed{parsed.error().output};
  const tovarin::Arguments& arguments = *parsed;
  const tovarin::RunValues values = value_or_fail(tovarin::apply_rules(arguments));
  tovarin::WorkloadBuild built = value_or_fail(tovarin::build_workload(arguments, values));
  const vez_codegen::package::PackageConfig config{vez_elf::Toolchain::from_sdk(arguments.sdk), values.runtime_source,
                                                   values.runtime_source.parent_path(), std::move(built.pipeline)};
  Steps steps;

  auto subscriber = bench::build_phase_subscriber([&](const std::string& phase, double elapsed_ms) {
    steps.phases += vez_base::format("{}{}={}", steps.phases.empty() ? "" : " ", phase, elapsed_ms);
  });
  vez_base::log::ScopedSubscriber scope(subscriber);

  vez_base::BackgroundRelease release;  // as the program frees the build beside what follows it
  auto start = Clock::now();
  vez_package::UniqueFd written;
  auto artifacts = vez_codegen::package::build_package_artifacts(built.graph, config, false);
  if (!artifacts) throw StepFailed{vez_base::to_display(artifacts.error())};
  steps.build = seconds_since(start);
  start = Clock::now();
  written = value_or_fail(tovarin::write_package(artifacts->application, package_path));
  const vez_package::Application package = value_or_fail(tovarin::read_package(std::move(written)));
  const tovarin::PlannedBindings planned = tovarin::recorded_bindings(package);
  steps.file = seconds_since(start);

  const auto configuration = value_or_fail(tovarin::read_file(arguments.configuration, tovarin::configuration_file));
  const auto bootloader = value_or_fail(tovarin::read_file(values.bootloader, tovarin::bootloader_file));
  start = Clock::now();
  vez_driver::Device device = value_or_fail(tovarin::open_and_load_once(
      arguments.device, configuration, package, bootloader, package.host_exchange.startup_mark));
  steps.load = seconds_since(start);
  release.release(tovarin::ReturnedWhenFreed(std::move(*artifacts)));  // once the package is on the card

  const tovarin::GraphAttemptInputs inputs{arguments, values, configuration, bootloader, package,
                                           package.host_exchange.startup_mark, {}, planned, release};
  const tovarin::WorkloadIo io{
      [&](std::span<const std::uint8_t> initialize, std::span<const std::uint8_t> run) {
        const auto run_start = Clock::now();
        auto output = tovarin::run_initialized_program(device, package, initialize, run, arguments.timeout_seconds);
        steps.run += seconds_since(run_start);
        return output;
      },
      [&](const std::string& line) { steps.lines += line; }};
  start = Clock::now();
  succeed_or_fail(tovarin::run_workload_steps(device, inputs, io));
  steps.check = seconds_since(start) - steps.run;
  return steps;
}

void end_to_end(benchmark::State& state, const std::string& workload, const std::string& tiles) {
  vez_sim::register_simulated_card();
  const ScratchFolder scratch;
  for (auto _ : state) {
    try {
      const Steps steps = run_end_to_end(workload, tiles, scratch.path() / (workload + ".vezexe"));
      state.counters["build_s"] = steps.build;
      state.counters["file_s"] = steps.file;
      state.counters["load_s"] = steps.load;
      state.counters["run_s"] = steps.run;
      state.counters["check_s"] = steps.check;
      state.counters["total_s"] = steps.build + steps.file + steps.load + steps.run + steps.check;
      std::string first_line = steps.lines.substr(0, steps.lines.find('\n'));
      state.SetLabel(vez_base::format("tiles={} {}", tiles, first_line));
      std::fprintf(stderr, "%s build phases (ms): %s\n", workload.c_str(), steps.phases.c_str());
    } catch (const StepFailed& failed) {
      state.SkipWithError(failed.message.c_str());
    }
  }
}

const bool registered = [] {
  const std::pair<const char*, const char*> workloads[] = {
      {"gemm-smoke", "1472"}, {"batched-gemm-smoke", "512"}, {"mlp-smoke", "1472"}, {"attention-smoke", "1472"}};
  for (const auto& [name, tiles] : workloads) {
    benchmark::RegisterBenchmark(name, end_to_end, std::string(name), std::string(tiles))
        ->Unit(benchmark::kSecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
