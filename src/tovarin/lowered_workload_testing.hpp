// One graph workload planned and lowered to tiles as the program does it, from its command line.
// For the tests and benchmarks of the later compiler stages; included by them only.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "tovarin/command_line.hpp"
#include "tovarin/rules.hpp"
#include "tovarin/workload_graphs.hpp"
#include "vez_base/format.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/mid/lower.hpp"

namespace tovarin::testing {

struct LoweredWorkload {
  WorkloadBuild built;
  vez_codegen::mid::MidGraph planned;
  vez_codegen::low::LowProgram low;
};

// The workload's graph and pipeline as the program builds them; `options` follow the workload name
// on the command line. A failing step throws with its error.
inline WorkloadBuild built_workload(const std::string& workload, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv{"tovarin", "--sdk", "/sdk", "configuration.bin", "--workload", workload};
  argv.insert(argv.end(), options.begin(), options.end());
  auto arguments = parse_command_line(argv);
  if (!arguments) throw std::runtime_error(arguments.error().output);
  auto values = apply_rules(*arguments);
  if (!values) throw std::runtime_error(values.error().report());
  auto built = build_workload(*arguments, *values);
  if (!built) throw std::runtime_error(built.error().report());
  return std::move(*built);
}

// The workload planned and lowered to tiles as well.
inline LoweredWorkload lowered_workload(const std::string& workload, const std::vector<std::string>& options = {}) {
  WorkloadBuild built = built_workload(workload, options);
  const vez_codegen::cost::Vez21CostModel model;
  auto planned = vez_codegen::mid::lower(built.graph, built.pipeline, model);
  if (!planned) throw std::runtime_error(vez_base::format("plan: {}", planned.error()));
  auto low = vez_codegen::low::lower_to_tiles(*planned, built.pipeline);
  if (!low) throw std::runtime_error(vez_base::format("lower to tiles: {}", low.error()));
  return {std::move(built), std::move(*planned), std::move(*low)};
}

}  // namespace tovarin::testing
