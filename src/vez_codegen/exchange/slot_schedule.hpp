// The order of one phase's transfers: memory dependencies between them, a priority order that
// respects them, and numbered slots in which no tile takes part twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "vez_codegen/exchange/pending_transfer.hpp"
#include "vez_codegen/exchange/tile_accesses.hpp"

namespace vez_codegen::exchange {

// Ordered pairs (earlier transfer, later transfer) of accesses to overlapping bytes of one tile
// where at least one writes, ascending. Tiles are worked on `workers` threads.
std::vector<std::pair<std::uint32_t, std::uint32_t>> transfer_dependencies(const TileAccesses& accesses,
                                                                            std::size_t workers = 1);
std::vector<std::pair<std::uint32_t, std::uint32_t>> transfer_dependencies(
    const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count);

// How the slots taken are kept while they are handed out: the slots are the same either way, only
// the time differs. `automatic` keeps them per slot when the transfers are wide multicasts (on
// average at least `wide_multicast_factor` receivers per 64 tiles), per tile otherwise.
enum class SlotOccupancy { automatic, by_tile, by_slot };
inline constexpr std::size_t wide_multicast_factor = 4;

// Slots of transfer indices, each in the order the transfers were put there. A tile takes part in
// at most one transfer of a slot, and every transfer lies in a later slot than those it depends on.
std::vector<std::vector<std::uint32_t>> schedule_slots(const std::vector<PendingTransfer>& transfers,
                                                       const TileAccesses& accesses, std::size_t workers = 1,
                                                       SlotOccupancy occupancy = SlotOccupancy::automatic);
std::vector<std::vector<std::uint32_t>> schedule_slots(const std::vector<PendingTransfer>& transfers,
                                                       std::uint16_t tile_count);

}  // namespace vez_codegen::exchange
