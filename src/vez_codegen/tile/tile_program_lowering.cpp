/*
 * Checks the tile count and the table range once, then turns one tile's work into a program per
 * call. Creation finds the end of the largest row table and indexes the phases by id; lower_tile
 * lays out the tile's rows and combines them with its own work list, or with tile 0's for an
 * unscheduled tile. The lowering keeps pointers to its inputs, which must outlive it. The first
 * failure is returned as the error.
 */
#include "vez_codegen/tile/tile_program_lowering.hpp"

#include "vez_codegen/tile/exchange_rows.hpp"

namespace vez_codegen::tile {

using E = TileLoweringError;

std::expected<TileProgramLowering, TileLoweringError> TileProgramLowering::new_(
    const low::LowProgram& low, const place::Placement& placement, const kernel::KernelBuildPlan& kernels,
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint32_t row_base, std::uint16_t execution_tiles) {
  const std::uint16_t scheduled = low.tile_count;
  if (execution_tiles < scheduled) return std::unexpected<E>(E::MissingExecutionTiles{scheduled, execution_tiles});
  const auto largest = compact_exchange_table_bytes(phases, execution_tiles, scheduled);
  if (!largest) return std::unexpected(largest.error());
  return new_(low, placement, kernels, phases, row_base, execution_tiles, *largest);
}

// `largest_table_bytes` is taken as given: too small a value would pass the range check and make
// row_end() too low.
std::expected<TileProgramLowering, TileLoweringError> TileProgramLowering::new_(
    const low::LowProgram& low, const place::Placement& placement, const kernel::KernelBuildPlan& kernels,
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint32_t row_base, std::uint16_t execution_tiles,
    std::uint32_t largest_table_bytes) {
  const std::uint16_t scheduled = low.tile_count;
  if (execution_tiles < scheduled) return std::unexpected<E>(E::MissingExecutionTiles{scheduled, execution_tiles});
  const auto row_end = exchange_table_end(row_base, largest_table_bytes);
  if (!row_end) return std::unexpected(row_end.error());

  TileProgramLowering lowering(low, placement, kernels, phases);
  // The index stores addresses of the caller's phases, so the loop variable must stay a reference;
  // a copy would leave dangling pointers. If two phases share an id, the later one replaces the
  // earlier.
  for (const exchange::PhysicalExchangePhase& phase : phases) lowering.phases_by_id_[phase.phase] = &phase;
  lowering.row_base_ = row_base;
  lowering.row_end_ = *row_end;
  lowering.execution_tiles_ = execution_tiles;
  return lowering;
}

std::expected<TileProgram, TileLoweringError> TileProgramLowering::lower_tile(std::uint16_t tile) const {
  if (tile >= execution_tiles_) {
    // An index becomes the count it would need: tile 3 needs 4 tiles. For 0xFFFF the sum 65536
    // would wrap to 0 in 16 bits, so 65535 is reported instead.
    const std::uint16_t scheduled = tile == 0xFFFF ? tile : static_cast<std::uint16_t>(tile + 1);
    return std::unexpected<E>(E::MissingExecutionTiles{scheduled, execution_tiles_});
  }
  const low::LowProgram& low = *low_;
  auto rows = layout_exchange_rows(phases_, tile, low.tile_count, row_base_);
  if (!rows) return std::unexpected(std::move(rows.error()));

  TileProgram program{{}, tile};
  // `tile_work` is indexed directly, so it must have a list for every tile below tile_count.
  if (tile < low.tile_count) {
    const WorkLowering context{low, placement_->addresses, *kernels_, phases_by_id_, rows->rows};
    auto steps = lower_work(context, low.tile_work[tile], {}, false);
    if (!steps) return std::unexpected(std::move(steps.error()));
    program.steps = std::move(*steps);
  } else if (!low.tile_work.empty()) {
    // With no work lists at all there is nothing to mirror, and the program keeps zero steps.
    auto steps = lower_inactive_work(low, low.tile_work[0], rows->rows);
    if (!steps) return std::unexpected(std::move(steps.error()));
    program.steps = std::move(*steps);
  }
  return program;
}

}  // namespace vez_codegen::tile
