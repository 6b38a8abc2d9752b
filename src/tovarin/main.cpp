#include "tovarin/main.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "tovarin/command_line.hpp"
#include "tovarin/dotenv.hpp"
#include "tovarin/graph_attempt.hpp"
#include "tovarin/package_file.hpp"
#include "tovarin/rules.hpp"
#include "tovarin/workload_graphs.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/mid/lower.hpp"
#include "sim/card/registration.hpp"
#include "vez_runtime/tracing.hpp"

namespace tovarin {
namespace {

std::expected<void, Error> run_exchange_stress(const Arguments& arguments, const RunValues&) {
  if (arguments.reuse_package) {
    return std::unexpected(Error(
        "--reuse-package is not supported by exchange-stress because its manifest is generated with the package"));
  }
  return std::unexpected(Error("the exchange-stress package builder is not implemented yet"));
}

std::expected<void, Error> run_graph(const Arguments& arguments, const RunValues& values) {
  auto workload = build_workload(arguments, values);
  if (!workload) return std::unexpected(std::move(workload.error()));
  // Planning stands in for the package build, which a reused package skips.
  if (!arguments.reuse_package) {
    auto program = vez_codegen::mid::lower(workload->graph, workload->pipeline, vez_codegen::cost::Vez21CostModel{});
    if (!program) {
      return std::unexpected(Error(vez_base::format("mid-level lowering failed: {}", program.error())));
    }
  }
  if (!arguments.reuse_package) return std::unexpected(Error("building the package is not implemented yet"));
  auto package = read_package(arguments.package);
  if (!package) return std::unexpected(std::move(package.error()));
  return run_graph_on_card(arguments, values, *package);
}

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::expected<void, Error> main(const Arguments& arguments) {
  auto values = apply_rules(arguments);
  if (!values) return std::unexpected(std::move(values.error()));
  if (arguments.workload == Workload::exchange_stress) return run_exchange_stress(arguments, *values);
  return run_graph(arguments, *values);
}

int run_process(int argc, char** argv) {
  load_dotenv();
  vez_runtime::init_tracing();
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
