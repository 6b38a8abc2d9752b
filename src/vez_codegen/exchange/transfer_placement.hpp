// Timed placement of one phase's scheduled transfers: each transfer's start cycle from the busy
// cycles of its tiles, its rows assembled on the card topology, and every tile's rows placed at
// those cycles in the tile's exchange program.
//
// The timing of a transfer depends only on its tiles' busy cycles and its rows' costs, never on the
// programs built so far, so it is worked out transfer by transfer first; the programs are then
// built tile by tile, in parallel, from the same rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vez_codegen/exchange/exchange_lowering_error.hpp"
#include "vez_codegen/exchange/pending_transfer.hpp"
#include "vez_codegen/exchange/phase_diagnostics.hpp"
#include "vez_codegen/exchange/physical_exchange_phase.hpp"
#include "vez_codegen/exchange/tile_accesses.hpp"
#include "vez_exchange/program_builder.hpp"
#include "vez_exchange/topology.hpp"

namespace vez_codegen::exchange {

struct SentTransfer {
  low::LowShardId source_shard;
  std::uint32_t source_offset = 0;
};

struct TimedPhase {
  // Per transfer: its start, its position in placement order, its sender row's end cycle and the
  // end of its last row (its receive rows' ends follow from their words and its start).
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> placement_order;
  std::vector<std::uint32_t> sender_end;
  std::vector<std::uint32_t> end;
  // What the program pass needs to rebuild each row.
  std::vector<vez_exchange::ExchangeRow> sender_rows;  // addressed
  std::vector<bool> point_to_point;
  std::vector<std::uint32_t> multicast_start;  // the send's lead cycles in a multicast
  // Per tile: the transfers it sent, in placement order, and the end of its last transfer.
  std::vector<std::vector<SentTransfer>> sent;
  std::vector<std::uint32_t> busy;
  std::uint32_t horizon = 0;
};

// Walks the slots in order. A transfer goes point to point when it has one receiver, that tile
// receives nothing else in the phase and the receive address is the tile's control word;
// otherwise it is a multicast. The rows are assembled on `workers` threads; the walk itself is
// sequential.
std::expected<TimedPhase, ExchangeLoweringError> time_transfers(
    const vez_exchange::Topology& topology, std::span<const std::uint32_t> control_words,
    std::span<const std::uint32_t> receive_counts, const std::vector<PendingTransfer>& transfers,
    const std::vector<std::vector<std::uint32_t>>& slots, std::uint16_t tile_count,
    PhaseDiagnostics* diagnostics, std::size_t workers = 1);

struct TilePrograms {
  // Per tile: its program with every row at its transfer's start (none without transfers), and
  // its activity in placement order.
  std::vector<std::optional<vez_exchange::PlanProgramBuilder>> builders;
  std::vector<std::vector<ExchangeActivity>> activity;
};

// Built tile by tile on `workers` threads. The error is the first append that fails in placement
// order.
std::expected<TilePrograms, ExchangeLoweringError> build_programs(const vez_exchange::Topology& topology,
                                                                  const std::vector<PendingTransfer>& transfers,
                                                                  const TileAccesses& accesses,
                                                                  const TimedPhase& timed, std::size_t workers);

}  // namespace vez_codegen::exchange
