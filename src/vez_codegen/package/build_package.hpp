// The package builder's entry: a compute graph becomes a validated package through the compiler's
// stages, each a named, timed build phase.
#pragma once

#include <expected>
#include <memory>

#include "vez_codegen/graph/compute_graph.hpp"
#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/mid/mid_program.hpp"
#include "vez_codegen/package/package_build_error.hpp"
#include "vez_codegen/place/placement.hpp"
#include "vez_package/application.hpp"

namespace vez_codegen::package {

struct PackageArtifacts {
  vez_package::Application application;
  place::Placement placement;  // the final one the package was assembled with
  mid::MidGraph mid;
  low::LowProgram low;
  std::shared_ptr<const void> leftovers;  // the assembly's, see `AssembledPackage`
};

std::expected<vez_package::Application, PackageBuildError> build_package(const graph::ComputeGraph& graph,
                                                                         const PackageConfig& config);

// `diagnostic` builds the checkpointed variant, always without profiling.
std::expected<PackageArtifacts, PackageBuildError> build_package_artifacts(const graph::ComputeGraph& graph,
                                                                           const PackageConfig& config,
                                                                           bool diagnostic);

// The tile-count check made before any phase.
std::expected<void, PackageBuildError> check_tile_count(std::uint16_t tile_count);

}  // namespace vez_codegen::package
