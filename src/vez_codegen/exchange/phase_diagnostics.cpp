/*
 * Collects figures about a phase's schedule and reports them as one event. Each call to record
 * appends a chunk and updates the totals of the tiles involved, linking the chunk to the one its
 * blocking tile last took part in. Once all chunks are recorded, emit compares tile traffic with
 * the horizon, follows those links back from the chunk that ends last, and ranks the busiest
 * tiles. The calls must come in scheduling order, because the links reflect the state at the time
 * of each call.
 */
#include "vez_codegen/exchange/phase_diagnostics.hpp"

#include <algorithm>
#include <tuple>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"

namespace vez_codegen::exchange {

using vez_base::saturating_sub;

void PhaseDiagnostics::record(std::uint16_t sender, std::span<const TransferReceiver> receivers, std::uint32_t words,
                              std::uint32_t start, std::uint32_t end, std::uint16_t blocking_tile) {
  auto chunk = static_cast<std::uint32_t>(chunks.size());
  // Read before the sender and receivers are updated below. The blocking tile is often one of
  // them, and reading later would make the chunk its own predecessor, so the walk in emit would
  // never end.
  std::optional<std::uint32_t> predecessor = tiles[blocking_tile].last;
  TileTraffic& source = tiles[sender];
  ++source.sends;
  source.source_words += words;
  source.last = chunk;
  for (const TransferReceiver& r : receivers) {
    TileTraffic& destination = tiles[r.tile];
    ++destination.receives;
    destination.destination_words += words;
    destination.last = chunk;
  }
  source_words += words;
  // Counted once per receiver: 100 words sent to two tiles add 100 to the source words and 200 to
  // the destination words.
  destination_words += std::uint64_t{words} * receivers.size();
  if (receivers.size() > 1) ++multicast_chunks;
  maximum_fanout = std::max<std::uint64_t>(maximum_fanout, receivers.size());
  chunks.push_back(ChunkRecord{predecessor, receivers.size(), words, start, end, sender, blocking_tile});
}

// `busy` and `tiles` must both hold at least `tile_count` entries, as they are indexed without a
// check. `builders` may be shorter.
void PhaseDiagnostics::emit(low::ExchangePhaseId phase, const low::WorkProvenance& provenance,
                            std::uint32_t horizon, std::span<const std::uint32_t> busy, std::uint16_t tile_count,
                            std::span<const std::optional<vez_exchange::PlanProgramBuilder>> builders,
                            DeferredEvents& events) const {
  std::uint64_t lower_bound = 0;
  std::uint64_t maximum_wait = 0;
  for (std::uint16_t t = 0; t < tile_count; ++t) {
    // Sent and received words are added, as if a tile handles one word per cycle in either role. A
    // tile with 30 words that is busy until cycle 50 counts as waiting 20.
    std::uint64_t words = tiles[t].source_words + tiles[t].destination_words;
    lower_bound = std::max(lower_bound, words);
    maximum_wait = std::max(maximum_wait, saturating_sub<std::uint64_t>(busy[t], words));
  }

  // Tiles without a builder stay out of both the sum and the count, so they do not pull the mean
  // down. The mean is an integer division and is reported as 0 when no tile has a builder.
  std::uint64_t padding_sum = 0;
  std::uint64_t padded_tiles = 0;
  std::uint32_t maximum_padding = 0;
  for (const auto& builder : builders) {
    if (!builder) continue;
    std::uint32_t padding = saturating_sub(horizon, builder->horizon());
    padding_sum += padding;
    ++padded_tiles;
    maximum_padding = std::max(maximum_padding, padding);
  }

  using ChainEntry = std::tuple<std::uint32_t, std::uint16_t, std::uint64_t, std::uint32_t, std::uint32_t,
                                std::uint32_t, std::uint16_t>;
  std::vector<ChainEntry> chain;
  if (!chunks.empty()) {
    std::uint32_t tail = 0;
    for (std::uint32_t c = 0; c < chunks.size(); ++c) {
      // With equal ends the chunk recorded last wins.
      if (chunks[c].end >= chunks[tail].end) tail = c;
    }
    // A predecessor always has a smaller index than its chunk, so the walk ends. It collects the
    // chain from last to first, hence the reversal afterwards.
    for (std::optional<std::uint32_t> c = tail; c; c = chunks[*c].predecessor) {
      const ChunkRecord& r = chunks[*c];
      chain.emplace_back(*c, r.sender, r.fanout, r.words, r.start, r.end, r.blocking_tile);
    }
    std::ranges::reverse(chain);
  }
  std::uint64_t chain_length = chain.size();
  // Only the last 12 links are printed, while the length reported is that of the whole chain. The
  // minimum keeps the start iterator inside a shorter chain.
  std::vector<ChainEntry> chain_tail(chain.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(chain.size(), 12)),
                                     chain.end());

  using BusyEntry = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t,
                               std::uint32_t, std::uint32_t, std::uint32_t>;
  std::vector<BusyEntry> busiest;
  for (std::uint16_t t = 0; t < tile_count; ++t) {
    const TileTraffic& traffic = tiles[t];
    if (traffic.sends == 0 && traffic.receives == 0) continue;
    // A tile without a builder shows horizon 0 and therefore the full phase horizon as its
    // padding.
    std::uint32_t builder_horizon = t < builders.size() && builders[t] ? builders[t]->horizon() : 0;
    busiest.emplace_back(t, traffic.sends, traffic.receives, traffic.source_words, traffic.destination_words,
                         busy[t], builder_horizon, saturating_sub(horizon, builder_horizon));
  }
  // Most words first, then the later busy cycle, then the lower tile number. Tile numbers are
  // unique, so the order is fully determined.
  std::ranges::stable_sort(busiest, [](const BusyEntry& a, const BusyEntry& b) {
    std::uint64_t wa = std::get<3>(a) + std::get<4>(a);
    std::uint64_t wb = std::get<3>(b) + std::get<4>(b);
    if (wa != wb) return wa > wb;
    if (std::get<5>(a) != std::get<5>(b)) return std::get<5>(a) > std::get<5>(b);
    return std::get<0>(a) < std::get<0>(b);
  });
  if (busiest.size() > 8) busiest.resize(8);

  events.info("vez_codegen::exchange", "exchange scheduler diagnostics",
              {{"phase", phase.value},
               {"provenance", vez_base::to_debug(provenance)},
               {"scheduled_chunks", std::uint64_t{chunks.size()}},
               {"multicast_chunks", multicast_chunks},
               {"maximum_fanout", maximum_fanout},
               {"conflict_slots", conflict_slots},
               {"source_words", source_words},
               {"destination_words", destination_words},
               {"role_word_lower_bound_cycles", lower_bound},
               {"scheduled_horizon_cycles", horizon},
               {"scheduler_excess_cycles", saturating_sub<std::uint64_t>(horizon, lower_bound)},
               {"maximum_scheduled_wait_cycles", maximum_wait},
               {"mean_final_padding_cycles", padded_tiles == 0 ? 0 : padding_sum / padded_tiles},
               {"maximum_final_padding_cycles", maximum_padding},
               {"critical_chain_length", chain_length},
               {"critical_chain_tail", vez_base::to_debug(chain_tail)},
               {"busiest_tiles", vez_base::to_debug(busiest)}});
}

}  // namespace vez_codegen::exchange
