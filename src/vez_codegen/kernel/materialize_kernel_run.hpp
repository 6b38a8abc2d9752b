// A kernel run as a compute step: the planned entry symbol and scalar words, with the tile
// addresses of its output and operands.
#pragma once

#include <expected>
#include <map>
#include <span>

#include "vez_codegen/kernel/kernel_build_plan.hpp"
#include "vez_codegen/kernel/kernel_materialization_error.hpp"
#include "vez_codegen/place/shard_addresses.hpp"
#include "vez_codegen/tile/tile_program.hpp"

namespace vez_codegen::kernel {

// The shards a repeat body reaches through its pointer slots; empty outside repeat bodies.
using PointerBindings = std::map<low::LowShardId, TileAddress>;

// `shards` is the program's shard list (index = shard id). A binding takes precedence over a
// placed address. Only reads its arguments: safe to call from many threads at once.
std::expected<TileStep::Compute, KernelMaterializationError> materialize_kernel_run(
    const low::KernelRun& run, std::span<const low::LowShard> shards, const place::ShardAddresses& placement,
    const KernelBuildPlan& plan, const PointerBindings& bindings);

}  // namespace vez_codegen::kernel
