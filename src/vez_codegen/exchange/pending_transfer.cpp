/*
 * Turns logical exchanges into word-aligned chunks with concrete tile addresses, and checks and
 * counts what those chunks touch on each tile. resolve_phase runs resolve_logical_exchange once
 * per exchange on worker threads, then joins the results in exchange order and notes which
 * exchange each chunk came from. check_read_write_overlap relies on that record to tell an
 * exchange's own accesses from those of other exchanges. The per-tile checks walk accesses in
 * address order, so one pass over a tile is enough. Failures come back as error values, and each
 * parallel task writes only to the slot of its own index.
 */
#include "vez_codegen/exchange/pending_transfer.hpp"

#include <algorithm>
#include <array>

#include "vez_base/checked.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_base/debug.hpp"
#include "vez_codegen/exchange/tile_accesses.hpp"
#include "vez_codegen/storage/view_spans.hpp"

namespace vez_codegen::exchange {

using vez_base::checked_add;
using E = ExchangeLoweringError;

void debug_fmt(std::string& out, const TransferReceiver& receiver) {
  // Written as a bare pair, with no type or field names, which keeps receiver lists short inside a
  // printed transfer.
  vez_base::write_debug(out, std::pair(receiver.tile, receiver.address));
}

void debug_fmt(std::string& out, const PendingTransfer& transfer) {
  vez_base::debug_record(out, "PendingTransfer", "sender_tile", transfer.sender_tile, "sender_address",
                         transfer.sender_address, "source_shard", transfer.source_shard, "source_offset",
                         transfer.source_offset, "receivers", transfer.receivers, "words", transfer.words);
}

namespace {

// Where one destination view stands while the source is cut into chunks. `spans` points into a
// list that may be shared by several destinations, so the position is kept here and not in the
// list. Between chunks `consumed` is below the current span's length, or 0 when a new span begins.
struct Destination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  const std::vector<storage::ByteSpan>* spans = nullptr;
  std::size_t span = 0;       // cursor: the current span
  std::uint32_t consumed = 0;  // bytes of it already chunked
};

// Whether two views list the same spans: views of the same extents on shards of the same type and
// extents. A multicast's destinations usually all are.
bool same_spans(const low::LowShard& a, const low::ShardView& va, const low::LowShard& b, const low::ShardView& vb) {
  return va.extents == vb.extents && a.extents == b.extents && a.tensor == b.tensor;
}

// With `storage_order` the spans follow the shard's own layout, otherwise the view's row-major
// order. Source and destinations must be listed with the same flag, or chunks would pair bytes of
// different elements.
std::expected<std::vector<storage::ByteSpan>, E> spans_of(const low::LowShard& shard, const low::ShardView& view,
                                                           bool storage_order) {
  auto spans = storage_order ? storage::view_byte_spans(shard, view) : storage::logical_view_byte_spans(shard, view);
  if (!spans) return std::unexpected(E::Storage{spans.error()});
  return std::move(*spans);
}

// The sum is checked because a wrapped 32-bit total could equal the other side's total and hide a
// size mismatch.
std::expected<std::uint32_t, E> total_bytes(const std::vector<storage::ByteSpan>& spans) {
  std::uint32_t total = 0;
  for (const storage::ByteSpan& span : spans) {
    auto sum = checked_add(total, span.length);
    if (!sum) return std::unexpected(E::Overflow{});
    total = *sum;
  }
  return total;
}

}  // namespace

std::expected<void, ExchangeLoweringError> resolve_logical_exchange(const low::LowProgram& program,
                                                                    const place::ShardAddresses& addresses,
                                                                    const low::LogicalExchange& exchange,
                                                                    std::vector<PendingTransfer>& out) {
  const low::LowShard& source = program.shards[exchange.source.shard.value];
  // Spans pair up element by element only when both sides store them in the same order; otherwise
  // both sides are listed in the views' row-major order.
  const auto& source_order = source.tensor.format.layout.order;
  // One destination with a different layout order switches the whole exchange to row-major
  // listing, since all destinations are walked in step with a single source list. With no
  // destinations this is true, which does no harm because that case is rejected below.
  bool storage_order = std::ranges::all_of(exchange.destinations, [&](const low::ShardView& view) {
    return program.shards[view.shard.value].tensor.format.layout.order == source_order;
  });

  std::optional<std::uint32_t> source_address = addresses.find(source.id);
  if (!source_address) return std::unexpected(E::UnplacedShard{});

  std::vector<Destination> destinations;
  destinations.reserve(exchange.destinations.size());
  std::vector<std::vector<storage::ByteSpan>> distinct_spans;
  // The capacity must be reserved up front: destinations keep pointers to elements of this vector,
  // and a reallocation during the loop would leave them dangling. At most one list is added per
  // destination, so the reserve suffices.
  distinct_spans.reserve(exchange.destinations.size());
  const low::ShardView* previous = nullptr;
  for (const low::ShardView& view : exchange.destinations) {
    const low::LowShard& shard = program.shards[view.shard.value];
    if (shard.origin.kind() == low::ShardOrigin::Kind::Alias) return std::unexpected(E::InvalidDestination{});
    std::optional<std::uint32_t> address = addresses.find(shard.id);
    if (!address) return std::unexpected(E::UnplacedShard{});
    // Only the view whose spans were computed last is compared. Destinations shaped A, A, B, A
    // therefore build three lists, and the second A shares the first one's.
    if (!previous || !same_spans(program.shards[previous->shard.value], *previous, shard, view)) {
      auto spans = spans_of(shard, view, storage_order);
      if (!spans) return std::unexpected(spans.error());
      distinct_spans.push_back(std::move(*spans));
      previous = &view;
    }
    destinations.push_back(Destination{shard.tile, *address, &distinct_spans.back()});
  }
  if (destinations.empty()) return std::unexpected(E::SizeMismatch{});

  auto source_spans = spans_of(source, exchange.source, storage_order);
  if (!source_spans) return std::unexpected(source_spans.error());
  auto source_total = total_bytes(*source_spans);
  if (!source_total) return std::unexpected(source_total.error());
  // Totals are compared before any chunk is made, so a plain size mismatch leaves `out` untouched.
  // Later errors can still leave some chunks in `out`. Destinations that share a list need only
  // one comparison.
  for (const std::vector<storage::ByteSpan>& spans : distinct_spans) {
    auto total = total_bytes(spans);
    if (!total) return std::unexpected(total.error());
    if (*total != *source_total) return std::unexpected(E::SizeMismatch{});
  }

  for (const storage::ByteSpan& span : *source_spans) {
    // An empty source span would otherwise be passed over silently, as the loop below would not
    // run for it.
    if (span.length == 0 || span.offset % 4 != 0) return std::unexpected(E::UnalignedPayload{});
    std::uint32_t consumed = 0;
    while (consumed < span.length) {
      // A chunk ends at the nearest boundary: the source span's end, the row limit or the end of a
      // destination's current span. For a source span of 100 bytes, one destination with spans of
      // 60 and 40 and another with a single span of 100, the chunks are 60 and 40 bytes if the row
      // limit allows 60.
      std::uint32_t chunk = std::min(span.length - consumed, max_chunk_bytes);
      for (const Destination& destination : destinations) {
        if (destination.span >= destination.spans->size()) return std::unexpected(E::SizeMismatch{});
        const storage::ByteSpan& target = (*destination.spans)[destination.span];
        if (target.offset % 4 != 0) return std::unexpected(E::UnalignedPayload{});
        chunk = std::min(chunk, target.length - destination.consumed);
      }
      // An empty destination span gives a chunk of 0, which would become a transfer of no words.
      // Span lengths are not checked on their own: a length that is not a multiple of 4 shows up
      // here as a bad chunk.
      if (chunk == 0 || chunk % 4 != 0) return std::unexpected(E::UnalignedPayload{});

      std::uint32_t source_offset = span.offset + consumed;  // inside the shard's 32-bit storage
      auto sender_address = checked_add(*source_address, source_offset);
      if (!sender_address) return std::unexpected(E::Overflow{});
      PendingTransfer transfer{source.tile, *sender_address, source.id, source_offset, {}, chunk / 4};
      transfer.receivers.reserve(destinations.size());
      // All cursors move by the same chunk, and none can pass its span's end because the chunk was
      // capped by what each had left. A cursor that reaches the end steps to the next span at
      // once, so the next round never sees a used-up one.
      for (Destination& destination : destinations) {
        const storage::ByteSpan& target = (*destination.spans)[destination.span];
        auto address = checked_add(destination.address, target.offset);
        if (address) address = checked_add(*address, destination.consumed);
        if (!address) return std::unexpected(E::Overflow{});
        transfer.receivers.push_back(TransferReceiver{destination.tile, *address});
        destination.consumed += chunk;
        if (destination.consumed == target.length) {
          ++destination.span;
          destination.consumed = 0;
        }
      }
      out.push_back(std::move(transfer));
      consumed += chunk;
    }
  }
  // Equal totals do not prove that every list was used up: an empty span at the end of a
  // destination's list adds nothing to its total but leaves the cursor short of the end.
  for (const Destination& destination : destinations) {
    if (destination.span != destination.spans->size() || destination.consumed != 0) {
      return std::unexpected(E::SizeMismatch{});
    }
  }
  return {};
}

std::expected<ResolvedPhase, ExchangeLoweringError> resolve_phase(const low::LowProgram& program,
                                                                 const place::ShardAddresses& addresses,
                                                                 const low::ExchangePhase& phase, std::size_t workers) {
  const std::size_t count = phase.exchanges.size();
  // One slot per exchange, sized before the threads start, so tasks need no lock and the order in
  // which they finish does not affect the result.
  std::vector<std::vector<PendingTransfer>> pieces(count);
  std::vector<std::optional<ExchangeLoweringError>> failures(count);
  vez_base::parallel_indices(count, workers, [&](std::size_t, std::size_t e) {
    // Filled apart and moved into place: neighbouring lists share cache lines.
    std::vector<PendingTransfer> transfers;
    auto done = resolve_logical_exchange(program, addresses, phase.exchanges[e], transfers);
    if (!done) failures[e] = done.error();
    pieces[e] = std::move(transfers);
  });
  ResolvedPhase resolved;
  std::size_t total = 0;
  for (std::size_t e = 0; e < count; ++e) {
    // Failures are looked at in exchange order after all tasks have run, so the reported error
    // does not depend on thread timing.
    if (failures[e]) return std::unexpected(*failures[e]);
    total += pieces[e].size();
  }
  resolved.transfers.reserve(total);
  resolved.exchange_of.reserve(total);
  for (std::size_t e = 0; e < count; ++e) {
    for (PendingTransfer& t : pieces[e]) resolved.transfers.push_back(std::move(t));
    // Growing to the new transfer count fills just the added entries with this exchange's index.
    // Pieces of 2 and 1 chunks give 0, 0, 1, and an exchange without chunks adds nothing.
    resolved.exchange_of.resize(resolved.transfers.size(), static_cast<std::uint32_t>(e));
  }
  return resolved;
}

namespace {

// A byte range on one tile, with `end` exclusive: an access that starts exactly where another ends
// does not overlap it. `exchange` is the index of the logical exchange in the phase.
struct Access {
  std::uint64_t start;
  std::uint64_t end;
  std::uint32_t exchange;
  bool write;
  auto operator<=>(const Access&) const = default;
};

// Two accesses overlap when the one that starts later starts before the other ends. Per kind, keep
// the two furthest ends seen so far that belong to different exchanges: the furthest end of an
// exchange other than the current access's is always one of them. The accesses come by start; among
// equal starts in any order, as the later of two overlapping ones always sees the earlier.
bool tile_overlaps(std::span<const Access> accesses) {
  struct Furthest {
    std::uint64_t end = 0;
    std::uint32_t exchange = 0;
  };
  using Pair = std::array<Furthest, 2>;
  // Keeps best[0].end at least as large as best[1].end. After exchange 1 ends at 40 and exchange 2
  // at 100, the pair is {100, 2}, {40, 1}. An access of exchange 2 that starts at 30 is then still
  // caught through the second entry, which a single maximum would have lost. Unused entries have
  // end 0, which is above no start, so their exchange number 0 never causes a match.
  auto remember = [](Pair& best, const Access& a) {
    if (a.exchange == best[0].exchange) {
      best[0].end = std::max(best[0].end, a.end);
    } else if (a.end > best[0].end) {
      best[1] = best[0];
      best[0] = {a.end, a.exchange};
    } else if (a.end > best[1].end) {
      best[1] = {a.end, a.exchange};
    }
  };
  auto overlaps_other = [](const Pair& best, const Access& a) {
    for (const Furthest& f : best) {
      if (f.end > a.start && f.exchange != a.exchange) return true;
    }
    return false;
  };
  // Index 0 holds reads and index 1 writes. Each access is tested against the opposite kind, so
  // two reads or two writes of the same bytes are not reported here.
  std::array<Pair, 2> seen{};  // [write]
  for (const Access& a : accesses) {
    if (overlaps_other(seen[!a.write], a)) return true;
    remember(seen[a.write], a);
  }
  return false;
}

}  // namespace

std::expected<void, ExchangeLoweringError> check_read_write_overlap(const ResolvedPhase& phase,
                                                                    const TileAccesses& accesses,
                                                                    std::size_t workers) {
  const std::uint16_t tile_count = accesses.tile_count();
  // Elements are char and not bool because std::vector<bool> packs several flags into one byte,
  // and tasks setting neighbouring tiles would then race.
  std::vector<char> overlapping(tile_count, 0);
  vez_base::parallel_indices(tile_count, workers, [&](std::size_t, std::size_t tile) {
    std::vector<Access> list;
    list.reserve(accesses.of(static_cast<std::uint16_t>(tile)).size());
    // The walk by address supplies the order by start that tile_overlaps depends on. Mapping each
    // transfer to its exchange lets chunks of one exchange overlap among themselves without an
    // error.
    for (const TileAccess& a : accesses.by_address(static_cast<std::uint16_t>(tile))) {
      list.push_back({a.address, a.end(), phase.exchange_of[a.transfer], a.write()});
    }
    overlapping[tile] = tile_overlaps(list);
  });
  if (std::ranges::find(overlapping, 1) != overlapping.end()) return std::unexpected(E::ReadWriteOverlap{});
  return {};
}

std::uint64_t maximum_identical_destinations(const TileAccesses& accesses, std::size_t workers) {
  const std::uint16_t tile_count = accesses.tile_count();
  std::vector<std::uint64_t> maximum(tile_count, 0);
  vez_base::parallel_indices(tile_count, workers, [&](std::size_t, std::size_t tile) {
    // Equal destinations lie side by side in address order, among the reads of the same bytes.
    std::span<const TileAccess> sorted = accesses.by_address(static_cast<std::uint16_t>(tile));
    std::uint64_t most = 0;
    // Each round takes one run of entries with equal address and length and counts its writes;
    // reads in the run add 0. Two writes and one read of the same 100 words give 2. Partly
    // overlapping writes of different length fall into different runs and are not added together.
    for (std::size_t i = 0; i < sorted.size();) {
      std::size_t j = i;
      std::uint64_t writes = 0;
      for (; j < sorted.size() && sorted[j].address == sorted[i].address && sorted[j].words == sorted[i].words; ++j) {
        writes += sorted[j].write();
      }
      most = std::max(most, writes);
      i = j;
    }
    maximum[tile] = most;
  });
  // A phase over zero tiles has no maximum to dereference.
  return maximum.empty() ? 0 : *std::ranges::max_element(maximum);
}

// Only the most recently kept transfer is considered, so the input order decides what can merge,
// and two continuing transfers with another between them stay apart. Merging shortens the list, so
// a list parallel to the input, such as `exchange_of`, no longer lines up with the result.
std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers) {
  std::vector<PendingTransfer> kept;
  kept.reserve(transfers.size());
  for (PendingTransfer& next : transfers) {
    if (!kept.empty()) {
      PendingTransfer& last = kept.back();
      // Computed in 64 bits so that a range ending at the top of the 32-bit address space cannot
      // wrap and seem to continue at address 0. As an example, 100 words at 0x60000 are continued
      // by a transfer at 0x60190.
      std::uint64_t step = 4 * std::uint64_t{last.words};
      auto continues = [step](std::uint32_t before, std::uint32_t after) {
        return std::uint64_t{before} + step == after;
      };
      bool merge = next.sender_tile == last.sender_tile && next.source_shard == last.source_shard &&
                   continues(last.source_offset, next.source_offset) &&
                   continues(last.sender_address, next.sender_address) &&
                   next.receivers.size() == last.receivers.size() &&
                   std::uint64_t{last.words} + next.words <= vez_exchange::max_exchange_count;
      // Receivers are compared position by position, so the same tiles listed in another order do
      // not merge.
      for (std::size_t r = 0; merge && r < next.receivers.size(); ++r) {
        merge = next.receivers[r].tile == last.receivers[r].tile &&
                continues(last.receivers[r].address, next.receivers[r].address);
      }
      if (merge) {
        last.words += next.words;
        continue;
      }
    }
    kept.push_back(std::move(next));
  }
  return kept;
}

}  // namespace vez_codegen::exchange
