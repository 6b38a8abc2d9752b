// The package of a diagnostic run, with where on the card every graph input and every
// checkpointed result lies.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "vez_codegen/graph/compute_graph.hpp"
#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/mid/mid_program.hpp"
#include "vez_codegen/package/diagnostic_package.hpp"
#include "vez_codegen/package/package_build_error.hpp"
#include "vez_codegen/place/placement.hpp"
#include "vez_exchange/topology.hpp"

namespace vez_codegen::package {

std::expected<DiagnosticPackage, PackageBuildError> build_diagnostic_package(const graph::ComputeGraph& graph,
                                                                             const PackageConfig& config);

// Where one mid-level value's shards lie.
std::expected<DiagnosticTensor, PackageBuildError> diagnostic_tensor(const mid::MidGraph& mid,
                                                                     const low::LowProgram& low,
                                                                     const place::Placement& placement,
                                                                     const vez_exchange::Topology& topology,
                                                                     mid::MidValueId value,
                                                                     std::optional<std::string> name);

// The checkpoints of the top-level operations, and the precisions of the values computed inside
// repeat bodies, of a diagnostic build's programs.
std::expected<DiagnosticPackage, PackageBuildError> diagnostic_records(vez_package::Application application,
                                                                       const mid::MidGraph& mid,
                                                                       const low::LowProgram& low,
                                                                       const place::Placement& placement);

}  // namespace vez_codegen::package
