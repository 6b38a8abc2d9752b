// Tile-program lowering: every execution tile's work list becomes its tile program, against one
// placement, the kernel build plan and the lowered exchange phases. Built once; `lower_tile` is
// then called for many tiles at once from worker threads (everything here is only read).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "vez_codegen/exchange/physical_exchange_phase.hpp"
#include "vez_codegen/kernel/kernel_build_plan.hpp"
#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/place/placement.hpp"
#include "vez_codegen/tile/lower_work.hpp"
#include "vez_codegen/tile/tile_lowering_error.hpp"
#include "vez_codegen/tile/tile_program.hpp"

namespace vez_codegen::tile {

class TileProgramLowering {
 public:
  // `execution_tiles` is at least the program's tile count; the tiles beyond it only take part in
  // the exchanges, repeats and checkpoints of tile 0's list. Every tile's exchange-row table starts
  // at `row_base` and must end within executable memory.
  static std::expected<TileProgramLowering, TileLoweringError> new_(
      const low::LowProgram& low, const place::Placement& placement, const kernel::KernelBuildPlan& kernels,
      std::span<const exchange::PhysicalExchangePhase> phases, std::uint32_t row_base, std::uint16_t execution_tiles);
  // The same when the largest table these phases give (`compact_exchange_table_bytes`) is known.
  static std::expected<TileProgramLowering, TileLoweringError> new_(
      const low::LowProgram& low, const place::Placement& placement, const kernel::KernelBuildPlan& kernels,
      std::span<const exchange::PhysicalExchangePhase> phases, std::uint32_t row_base, std::uint16_t execution_tiles,
      std::uint32_t largest_table_bytes);

  std::expected<TileProgram, TileLoweringError> lower_tile(std::uint16_t tile) const;

  std::uint32_t row_base() const { return row_base_; }
  // row_base plus the largest table of any execution tile.
  std::uint32_t row_end() const { return row_end_; }
  std::uint16_t execution_tiles() const { return execution_tiles_; }

 private:
  TileProgramLowering(const low::LowProgram& low, const place::Placement& placement,
                      const kernel::KernelBuildPlan& kernels, std::span<const exchange::PhysicalExchangePhase> phases)
      : low_(&low), placement_(&placement), kernels_(&kernels), phases_(phases) {}

  const low::LowProgram* low_;
  const place::Placement* placement_;
  const kernel::KernelBuildPlan* kernels_;
  std::span<const exchange::PhysicalExchangePhase> phases_;
  PhasesById phases_by_id_;
  std::uint32_t row_base_ = 0;
  std::uint32_t row_end_ = 0;
  std::uint16_t execution_tiles_ = 0;
};

}  // namespace vez_codegen::tile
