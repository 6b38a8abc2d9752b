// Package bindings: where a named tensor lies in tile memory, piece by piece, and where each piece
// sits in the tensor's host-side byte image (the shards' storage back to back in shard order).
// The order of the bindings and of their slices fixes the layout of every host buffer.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/package/package_build_error.hpp"
#include "vez_codegen/place/placement.hpp"
#include "vez_exchange/topology.hpp"
#include "vez_package/records.hpp"

namespace vez_codegen::package {

// Where the shard's data lies: its window in the tensor and the runs of its data bytes, so that
// the host can fill and read the slice from the package alone.
std::expected<vez_package::SliceLayout, PackageBuildError> slice_layout(const low::LowShard& shard);

// One slice per shard, in shard order, each with its layout; `topology` maps the shards' logical tiles to physical ones.
std::expected<vez_package::Binding, PackageBuildError> binding(const low::LowProgram& program,
                                                               const place::Placement& placement,
                                                               const vez_exchange::Topology& topology,
                                                               std::string name,
                                                               std::span<const low::LowShardId> shards);

// The host inputs (role byte 0), in input order.
std::expected<std::vector<vez_package::Binding>, PackageBuildError> input_bindings(
    const low::LowProgram& program, const place::Placement& placement, const vez_exchange::Topology& topology);
// The parameters (role byte 1), in input order.
std::expected<std::vector<vez_package::Binding>, PackageBuildError> weight_bindings(
    const low::LowProgram& program, const place::Placement& placement, const vez_exchange::Topology& topology);
// Every output, as "output.0", "output.1", ...
std::expected<std::vector<vez_package::Binding>, PackageBuildError> output_bindings(
    const low::LowProgram& program, const place::Placement& placement, const vez_exchange::Topology& topology);

}  // namespace vez_codegen::package
