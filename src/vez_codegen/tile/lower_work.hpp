// One tile's work list as tile steps: exchange phases at their placed rows, kernel runs as kernel
// calls, local copies as calls of the runtime copy routines, repeat runs with pointer slots for
// their iterated inputs, and checkpoint markers.
#pragma once

#include <expected>
#include <map>
#include <vector>

#include "vez_codegen/kernel/materialize_kernel_run.hpp"
#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/place/shard_addresses.hpp"
#include "vez_codegen/tile/placed_exchange.hpp"
#include "vez_codegen/tile/tile_lowering_error.hpp"
#include "vez_codegen/tile/tile_program.hpp"

namespace vez_codegen::exchange {
struct PhysicalExchangePhase;
}

namespace vez_codegen::tile {

using PhasesById = std::map<low::ExchangePhaseId, const exchange::PhysicalExchangePhase*>;
using PlacedRows = std::map<low::ExchangePhaseId, PlacedExchange>;

// What every list of one tile is lowered against; all of it is only read.
struct WorkLowering {
  const low::LowProgram& low;
  const place::ShardAddresses& placement;
  const kernel::KernelBuildPlan& kernels;
  const PhasesById& phases_by_id;
  const PlacedRows& placed_rows;
};

// `bindings` maps the shards a repeat body reaches through pointer slots (empty outside bodies).
std::expected<std::vector<TileStep>, TileLoweringError> lower_work(const WorkLowering& context,
                                                                   const low::TileWorkList& list,
                                                                   const kernel::PointerBindings& bindings,
                                                                   bool inside_repeat);

// The steps of a tile without a schedule: the template list's exchanges (at the tile's placed
// rows), repeats and checkpoints; no copies or kernels.
std::expected<std::vector<TileStep>, TileLoweringError> lower_inactive_work(const low::LowProgram& low,
                                                                            const low::TileWorkList& list,
                                                                            const PlacedRows& placed_rows);

// The runtime routine and scalars of a local copy, or nothing when no routine moves it.
struct CopyCall {
  std::string_view routine;
  std::vector<std::uint32_t> scalars;
  friend bool operator==(const CopyCall&, const CopyCall&) = default;
};
std::optional<CopyCall> local_copy_call(const low::LocalCopy& copy);

}  // namespace vez_codegen::tile
