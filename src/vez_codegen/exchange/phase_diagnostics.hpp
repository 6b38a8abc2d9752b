// How well one phase was scheduled: traffic per tile, a lower bound on the phase length, waits
// and the chain of transfers that decided the length. Collected while transfers are placed and
// logged once per phase; it changes nothing in the lowering's result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vez_codegen/exchange/deferred_events.hpp"
#include "vez_codegen/exchange/pending_transfer.hpp"
#include "vez_codegen/low/work.hpp"
#include "vez_exchange/program_builder.hpp"

namespace vez_codegen::exchange {

struct TileTraffic {
  std::optional<std::uint32_t> last;  // the last recorded chunk the tile took part in
  std::uint64_t source_words = 0;
  std::uint64_t destination_words = 0;
  std::uint32_t sends = 0;
  std::uint32_t receives = 0;
};

struct ChunkRecord {
  std::optional<std::uint32_t> predecessor;  // the chunk that last kept the blocking tile busy
  std::uint64_t fanout = 0;
  std::uint32_t words = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint16_t sender = 0;
  std::uint16_t blocking_tile = 0;
};

class PhaseDiagnostics {
 public:
  explicit PhaseDiagnostics(std::uint16_t tile_count) : tiles(tile_count) {}

  void record(std::uint16_t sender, std::span<const TransferReceiver> receivers, std::uint32_t words,
              std::uint32_t start, std::uint32_t end, std::uint16_t blocking_tile);

  // Logs "exchange scheduler diagnostics"; `builders` are the tiles' programs before they are
  // finished (none for a tile without transfers).
  void emit(low::ExchangePhaseId phase, const low::WorkProvenance& provenance, std::uint32_t horizon,
            std::span<const std::uint32_t> busy, std::uint16_t tile_count,
            std::span<const std::optional<vez_exchange::PlanProgramBuilder>> builders, DeferredEvents& events) const;

  std::vector<TileTraffic> tiles;
  std::vector<ChunkRecord> chunks;
  std::uint64_t source_words = 0;
  std::uint64_t destination_words = 0;
  std::uint64_t multicast_chunks = 0;
  std::uint64_t maximum_fanout = 0;
  std::uint64_t conflict_slots = 0;
};

}  // namespace vez_codegen::exchange
