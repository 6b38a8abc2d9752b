#include "tovarin/main.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tovarin/command_line.hpp"
#include "tovarin/diagnostic/diagnostic_run.hpp"
#include "tovarin/dotenv.hpp"
#include "tovarin/exchange_stress/stress_package.hpp"
#include "tovarin/hardware_attempt.hpp"
#include "tovarin/heap.hpp"
#include "tovarin/graph_attempt.hpp"
#include "tovarin/output_paths.hpp"
#include "tovarin/package_file.hpp"
#include "tovarin/replace_file.hpp"
#include "tovarin/rules.hpp"
#include "tovarin/workload_graphs.hpp"
#include "vez_base/background_release.hpp"
#include "vez_base/child_run.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/log.hpp"
#include "sim/card/registration.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/mid/lower.hpp"
#include "vez_codegen/package/build_diagnostic_package.hpp"
#include "vez_codegen/package/build_package.hpp"
#include "vez_elf/toolchain.hpp"
#include "vez_runtime/tracing.hpp"

namespace tovarin {
namespace {

// Every SDK tool run is bounded by the run's timeout, as the card's completion is.
vez_elf::Toolchain run_toolchain(const Arguments& arguments) {
  auto toolchain = vez_elf::Toolchain::from_sdk(arguments.sdk);
  toolchain.time_limit_seconds = arguments.timeout_seconds;
  return toolchain;
}

std::expected<void, Error> run_exchange_stress(const Arguments& arguments, const RunValues& values) {
  if (arguments.reuse_package) {
    return std::unexpected(Error(
        "--reuse-package is not supported by exchange-stress because its manifest is generated with the package"));
  }
  const auto toolchain = run_toolchain(arguments);
  auto stress = exchange_stress::build(arguments.exchange_seed, arguments.exchange_cases, arguments.exchange_max_words,
                                       arguments.exchange_compute_delay, toolchain, values.runtime_source);
  if (!stress) return std::unexpected(Error::from(std::move(stress.error())));
  if (auto written = write_package(stress->application, arguments.package); !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto configuration = read_file(arguments.configuration, configuration_file);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  auto bootloader = read_file(values.bootloader, bootloader_file);
  if (!bootloader) return std::unexpected(std::move(bootloader.error()));
  const auto failure_context = [&](const vez_driver::Device& device) { return stress->failure_context(device); };
  auto ran = retry_after_reset(arguments.sdk, [&] {
    return run_self_starting_package(arguments.device, *configuration, stress->application, *bootloader,
                                     arguments.timeout_seconds, failure_context);
  }, arguments.timeout_seconds);
  if (!ran) return ran;
  const std::string line = vez_base::format("package={} seed={:#x} exchangeCases={} hardwareTest=PASS\n",
                                            arguments.package, arguments.exchange_seed, arguments.exchange_cases);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return {};
}

// A package written before bindings recorded their layouts does not say how its bindings were
// cut; plan the same graph again to find out. Without a plan the checks of a binding that needs
// one fail with their own error.
void adopt_replanned_layouts(vez_package::Application& package, const vez_codegen::graph::ComputeGraph& graph,
                             const vez_codegen::mid::PipelineConfig& pipeline) {
  auto mid = vez_codegen::mid::lower(graph, pipeline, vez_codegen::cost::Vez21CostModel{});
  if (!mid) return;
  auto low = vez_codegen::low::lower_to_tiles(*mid, pipeline);
  if (!low) return;
  adopt_planned_layouts(package, *low);
}

std::expected<void, Error> run_graph(const Arguments& arguments, const RunValues& values) {
  auto workload = build_workload(arguments, values);
  if (!workload) return std::unexpected(std::move(workload.error()));
  const std::filesystem::path kernel_directory = values.runtime_source.parent_path();
  if (kernel_directory.empty() || kernel_directory == values.runtime_source) {
    return std::unexpected(Error("runtime source has no parent directory"));
  }
  const vez_codegen::package::PackageConfig config{run_toolchain(arguments),
                                                   values.runtime_source, kernel_directory,
                                                   std::move(workload->pipeline)};
  std::optional<vez_codegen::package::DiagnosticPackage> diagnostic;
  // The build's objects, the card and the package are freed beside the work that follows them.
  vez_base::BackgroundRelease release;
  // What runs is read back through the file this run wrote, never by name: in a folder others can
  // write, another file could take the name in between.
  vez_package::UniqueFd written_package;
  std::optional<vez_codegen::package::PackageArtifacts> built_artifacts;
  if (arguments.diagnostic_run) {
    auto built = vez_codegen::package::build_diagnostic_package(workload->graph, config);
    if (!built) return std::unexpected(Error::from(std::move(built.error())));
    auto written = write_package(built->application, arguments.package);
    if (!written) return std::unexpected(std::move(written.error()));
    written_package = std::move(*written);
    diagnostic = std::move(*built);
  } else if (!arguments.reuse_package) {
    // The builder's own span, kept so that the build's log reads as when the builder is called
    // for the package alone.
    vez_base::log::Span span(vez_base::log::Level::info, "vez_codegen::package", "vez_codegen.package.build",
                             {{"tile_count", config.pipeline.tile_count},
                              {"operations", workload->graph.operations.size()}});
    auto built = vez_codegen::package::build_package_artifacts(workload->graph, config, false);
    if (!built) return std::unexpected(Error::from(std::move(built.error())));
    auto written = write_package(built->application, arguments.package);
    if (!written) return std::unexpected(std::move(written.error()));
    written_package = std::move(*written);
    built_artifacts = std::move(*built);
  }
  auto package = written_package.valid() ? read_package(std::move(written_package), arguments.package)
                                         : read_package(arguments.package);
  if (!package) return std::unexpected(std::move(package.error()));
  // A package says where its bindings' data lie; only one from before that needs the plan.
  if (arguments.reuse_package && !records_layouts(*package) && arguments.workload != Workload::diagnostic &&
      arguments.workload != Workload::mlp_smoke && arguments.workload != Workload::attention_smoke) {
    adopt_replanned_layouts(*package, workload->graph, config.pipeline);
  }
  const PlannedBindings planned = recorded_bindings(*package);
  auto configuration = read_file(arguments.configuration, configuration_file);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  auto bootloader = read_file(values.bootloader, bootloader_file);
  if (!bootloader) return std::unexpected(std::move(bootloader.error()));
  // Freed only once the package is on the card: beside the read back or the load, the freeing and
  // their allocations would queue on the same heap. Freed beside the run instead, its pages would
  // stay resident beneath what the run allocates, so they are handed back when it is done.
  const auto loaded = [&] {
    if (built_artifacts) release.release(ReturnedWhenFreed(std::move(*built_artifacts)));
    built_artifacts.reset();
  };
  auto ran = diagnostic ? run_graph_on_card(arguments, values, *package, *configuration, *bootloader, planned, release,
                                             loaded, [&](const vez_driver::Device& device) {
                                               return diagnostic::run(device, workload->graph, *diagnostic,
                                                                      arguments.diagnostic_samples,
                                                                      arguments.timeout_seconds,
                                                                      arguments.diagnostic_atol,
                                                                      arguments.diagnostic_rtol);
                                             })
                        : run_graph_on_card(arguments, values, *package, *configuration, *bootloader, planned,
                                            release, loaded);
  // The last thing the run gives up, on its way out: about 0.1 s to take apart that nobody waits for.
  vez_base::release_detached(std::move(*package));
  return ran;
}

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::expected<void, Error> main(const Arguments& arguments) {
  auto values = apply_rules(arguments);
  if (!values) return std::unexpected(std::move(values.error()));
  if (auto distinct = check_output_paths(arguments, *values); !distinct) return distinct;
  // Before the build, which may take long, rather than at its end.
  if (!arguments.reuse_package) {
    if (auto writable = check_replaceable(arguments.package); !writable) return writable;
  }
  if (arguments.profile_output) {
    if (auto writable = check_replaceable(*arguments.profile_output); !writable) return writable;
  }
  if (arguments.workload == Workload::exchange_stress) return run_exchange_stress(arguments, *values);
  return run_graph(arguments, *values);
}

int run_guarded(const std::function<int()>& run) {
  // Nothing is formatted on the way out: the exception may be the allocator's.
  const auto fail = [](const char* what) {
    std::fputs("Error: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return 1;
  };
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unexpected exception");
  }
}

namespace {

// SIGINT and SIGTERM end the run, and the SDK tools it started with it: each tool leads a process
// group of its own (so that one that hangs can be ended whole), out of reach of a terminal's
// interrupt and of a signal sent to this process alone.
void end_children_with_the_run() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    // A signal the caller chose to ignore (a job started in the background) stays ignored.
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&ending, signal);
  }
  // Blocked here, before any other thread starts, so that every thread inherits the mask and
  // only the watcher takes these signals. The children start with no signal blocked.
  if (::pthread_sigmask(SIG_BLOCK, &ending, nullptr) != 0) return;
  std::thread([ending] {
    int signal = 0;
    while (::sigwait(&ending, &signal) != 0) {
    }
    vez_base::end_running_children();
    // Ended by the signal itself, as the caller expects of a program it interrupted.
    std::signal(signal, SIG_DFL);
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
  }).detach();
}

}  // namespace

int run_process(int argc, char** argv) {
  tune_heap();
  end_children_with_the_run();
  return run_guarded([&] { return run_arguments(argc, argv); });
}

int run_arguments(int argc, char** argv) {
  const auto skipped_dotenv = load_dotenv();
  vez_runtime::init_tracing();
  if (skipped_dotenv) warn_skipped_dotenv(*skipped_dotenv);
  // "sim:" device paths open the simulated card.
  vez_sim::register_simulated_card();
  std::vector<std::string> args(argv, argv + argc);
  auto arguments = parse_command_line(args);
  if (!arguments) {
    write_all(arguments.error().status == 0 ? stdout : stderr, arguments.error().output);
    return arguments.error().status;
  }
  if (vez_base::log::enabled(vez_base::log::Level::debug, "tovarin")) {
    vez_base::log::debug("tovarin", "parsed command line", {{"arguments", vez_base::to_debug(*arguments)}});
  }
  if (auto result = tovarin::main(*arguments); !result) {
    write_all(stderr, vez_base::format("Error: {}\n", result.error().report()));
    return 1;
  }
  return 0;
}

}  // namespace tovarin
