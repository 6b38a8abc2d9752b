#include "tovarin/main.hpp"

#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tovarin/command_line.hpp"
#include "tovarin/diagnostic/diagnostic_run.hpp"
#include "tovarin/dotenv.hpp"
#include "tovarin/exchange_stress/stress_package.hpp"
#include "tovarin/hardware_attempt.hpp"
#include "tovarin/graph_attempt.hpp"
#include "tovarin/output_paths.hpp"
#include "tovarin/package_file.hpp"
#include "tovarin/rules.hpp"
#include "tovarin/workload_graphs.hpp"
#include "vez_base/background_release.hpp"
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

std::expected<void, Error> run_exchange_stress(const Arguments& arguments, const RunValues& values) {
  if (arguments.reuse_package) {
    return std::unexpected(Error(
        "--reuse-package is not supported by exchange-stress because its manifest is generated with the package"));
  }
  const auto toolchain = vez_elf::Toolchain::from_sdk(arguments.sdk);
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
  });
  if (!ran) return ran;
  const std::string line = vez_base::format("package={} seed={:#x} exchangeCases={} hardwareTest=PASS\n",
                                            arguments.package, arguments.exchange_seed, arguments.exchange_cases);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return {};
}

// A reused package does not say how its bindings were cut; plan the same graph again to find out.
// Without a plan the checks of a binding that needs one fail with their own error.
PlannedBindings replanned_bindings(const vez_codegen::graph::ComputeGraph& graph,
                                   const vez_codegen::mid::PipelineConfig& pipeline) {
  auto mid = vez_codegen::mid::lower(graph, pipeline, vez_codegen::cost::Vez21CostModel{});
  if (!mid) return {};
  auto low = vez_codegen::low::lower_to_tiles(*mid, pipeline);
  if (!low) return {};
  return planned_bindings(*low);
}

std::expected<void, Error> run_graph(const Arguments& arguments, const RunValues& values) {
  auto workload = build_workload(arguments, values);
  if (!workload) return std::unexpected(std::move(workload.error()));
  const std::filesystem::path kernel_directory = values.runtime_source.parent_path();
  if (kernel_directory.empty() || kernel_directory == values.runtime_source) {
    return std::unexpected(Error("runtime source has no parent directory"));
  }
  const vez_codegen::package::PackageConfig config{vez_elf::Toolchain::from_sdk(arguments.sdk),
                                                   values.runtime_source, kernel_directory,
                                                   std::move(workload->pipeline)};
  std::optional<vez_codegen::package::DiagnosticPackage> diagnostic;
  PlannedBindings planned;
  // The build's objects and the package are freed beside the work that follows them.
  vez_base::BackgroundRelease release;
  // What runs is read back through the file this run wrote, never by name: in a folder others can
  // write, another file could take the name in between.
  vez_package::UniqueFd written_package;
  if (arguments.diagnostic_run) {
    auto built = vez_codegen::package::build_diagnostic_package(workload->graph, config);
    if (!built) return std::unexpected(Error::from(std::move(built.error())));
    auto written = write_package(built->application, arguments.package);
    if (!written) return std::unexpected(std::move(written.error()));
    written_package = std::move(*written);
    diagnostic = std::move(*built);
  } else if (!arguments.reuse_package) {
    // The builder's own span, kept so that the build's log reads as when the builder is called
    // for the package alone; the artifacts also tell the checks how the output was laid out.
    vez_base::log::Span span(vez_base::log::Level::info, "vez_codegen::package", "vez_codegen.package.build",
                             {{"tile_count", config.pipeline.tile_count},
                              {"operations", workload->graph.operations.size()}});
    auto built = vez_codegen::package::build_package_artifacts(workload->graph, config, false);
    if (!built) return std::unexpected(Error::from(std::move(built.error())));
    auto written = write_package(built->application, arguments.package);
    if (!written) return std::unexpected(std::move(written.error()));
    written_package = std::move(*written);
    planned = planned_bindings(built->low);
    release.release(std::move(*built));
  } else if (arguments.workload != Workload::diagnostic && arguments.workload != Workload::mlp_smoke &&
             arguments.workload != Workload::attention_smoke) {
    planned = replanned_bindings(workload->graph, config.pipeline);
  }
  auto package = written_package.valid() ? read_package(std::move(written_package)) : read_package(arguments.package);
  if (!package) return std::unexpected(std::move(package.error()));
  auto configuration = read_file(arguments.configuration, configuration_file);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  auto bootloader = read_file(values.bootloader, bootloader_file);
  if (!bootloader) return std::unexpected(std::move(bootloader.error()));
  auto ran = diagnostic ? run_graph_on_card(arguments, values, *package, *configuration, *bootloader, planned,
                                             [&](const vez_driver::Device& device) {
                                               return diagnostic::run(device, workload->graph, *diagnostic,
                                                                      arguments.diagnostic_samples,
                                                                      arguments.timeout_seconds,
                                                                      arguments.diagnostic_atol,
                                                                      arguments.diagnostic_rtol);
                                             })
                        : run_graph_on_card(arguments, values, *package, *configuration, *bootloader, planned);
  release.release(std::move(*package));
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

int run_process(int argc, char** argv) {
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
