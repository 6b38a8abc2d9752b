#include "vez_codegen/exchange/slot_schedule.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <queue>
#include <tuple>

#include "vez_base/parallel_indices.hpp"

namespace vez_codegen::exchange {

namespace {

struct TransferAccess {
  std::uint32_t transfer;
  std::uint64_t start;
  std::uint64_t end;
  bool write;
};

struct AccessFrontier {
  std::optional<std::uint32_t> last_writer;
  std::vector<std::uint32_t> readers;
};

using Edge = std::pair<std::uint32_t, std::uint32_t>;

// Whether no two accesses touch a common byte: in address order, each starts where the one before
// it ends or later.
bool disjoint(std::span<const TileAccess> by_address) {
  for (std::size_t i = 1; i < by_address.size(); ++i) {
    if (by_address[i].address < by_address[i - 1].end()) return false;
  }
  return true;
}

void tile_dependencies(const std::vector<TransferAccess>& accesses, std::vector<Edge>& edges) {
  std::vector<std::uint64_t> bounds;
  bounds.reserve(2 * accesses.size());
  for (const TransferAccess& a : accesses) {
    bounds.push_back(a.start);
    bounds.push_back(a.end);
  }
  std::ranges::sort(bounds);
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  std::vector<AccessFrontier> frontier(bounds.size() - 1);
  auto index_of = [&](std::uint64_t value) {
    return static_cast<std::size_t>(std::ranges::lower_bound(bounds, value) - bounds.begin());
  };
  for (const TransferAccess& a : accesses) {
    for (std::size_t i = index_of(a.start), end = index_of(a.end); i < end; ++i) {
      AccessFrontier& f = frontier[i];
      if (f.last_writer && *f.last_writer != a.transfer) edges.emplace_back(*f.last_writer, a.transfer);
      if (a.write) {
        for (std::uint32_t reader : f.readers) {
          if (reader != a.transfer) edges.emplace_back(reader, a.transfer);
        }
        f.last_writer = a.transfer;
        f.readers.clear();
      } else if (f.readers.empty() || f.readers.back() != a.transfer) {
        f.readers.push_back(a.transfer);
      }
    }
  }
}

}  // namespace

std::vector<Edge> transfer_dependencies(const TileAccesses& accesses, std::size_t workers) {
  const std::uint16_t tile_count = accesses.tile_count();
  std::vector<std::vector<Edge>> tile_edges(tile_count);
  vez_base::parallel_indices(tile_count, workers, [&](std::size_t, std::size_t tile) {
    std::span<const TileAccess> of = accesses.of(static_cast<std::uint16_t>(tile));
    // Most tiles touch disjoint bytes in a phase: then nothing depends on anything.
    if (disjoint(accesses.by_address(static_cast<std::uint16_t>(tile)))) return;
    std::vector<TransferAccess> list;
    list.reserve(of.size());
    for (const TileAccess& a : of) list.push_back({a.transfer, a.address, a.end(), a.write()});
    // Filled apart and moved into place: neighbouring lists share cache lines.
    std::vector<Edge> edges;
    tile_dependencies(list, edges);
    tile_edges[tile] = std::move(edges);
  });
  std::vector<Edge> edges;
  for (const auto& e : tile_edges) edges.insert(edges.end(), e.begin(), e.end());
  std::ranges::sort(edges);
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

std::vector<Edge> transfer_dependencies(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count) {
  return transfer_dependencies(TileAccesses(transfers, tile_count));
}

std::vector<std::vector<std::uint32_t>> schedule_slots(const std::vector<PendingTransfer>& transfers,
                                                       std::uint16_t tile_count) {
  return schedule_slots(transfers, TileAccesses(transfers, tile_count));
}

std::vector<std::vector<std::uint32_t>> schedule_slots(const std::vector<PendingTransfer>& transfers,
                                                       const TileAccesses& accesses, std::size_t workers) {
  const std::uint32_t n = static_cast<std::uint32_t>(transfers.size());
  const std::uint16_t tile_count = accesses.tile_count();
  std::vector<std::uint32_t> load(tile_count, 0);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) load[tile] = static_cast<std::uint32_t>(accesses.of(tile).size());

  std::vector<std::vector<std::uint32_t>> successors(n);
  std::vector<std::vector<std::uint32_t>> predecessors(n);
  std::vector<std::uint32_t> waiting(n, 0);
  for (const auto& [from, to] : transfer_dependencies(accesses, workers)) {
    successors[from].push_back(to);
    predecessors[to].push_back(from);
    ++waiting[to];
  }

  // Largest first: tile load, receivers, words, then the lower sender tile and the lower index.
  using Key = std::tuple<std::uint64_t, std::size_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  auto key_of = [&](std::uint32_t i) {
    const PendingTransfer& t = transfers[i];
    std::uint64_t tile_load = load[t.sender_tile];
    for (const TransferReceiver& r : t.receivers) tile_load += load[r.tile];
    return Key{tile_load, t.receivers.size(), t.words, ~std::uint32_t{t.sender_tile}, ~i};
  };
  std::priority_queue<std::pair<Key, std::uint32_t>> ready;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (waiting[i] == 0) ready.emplace(key_of(i), i);
  }
  std::vector<std::uint32_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    std::uint32_t i = ready.top().second;
    ready.pop();
    order.push_back(i);
    for (std::uint32_t s : successors[i]) {
      if (--waiting[s] == 0) ready.emplace(key_of(s), s);
    }
  }

  // Per tile, the occupied slots as bits and a hint below which every slot is occupied.
  std::vector<std::vector<std::uint64_t>> occupied(tile_count);
  std::vector<std::uint32_t> first_free(tile_count, 0);
  std::vector<std::uint32_t> slot_of(n, 0);
  std::vector<std::vector<std::uint32_t>> slots;
  auto is_free = [&](std::uint16_t tile, std::uint32_t slot) {
    const auto& bits = occupied[tile];
    return slot / 64 >= bits.size() || !((bits[slot / 64] >> (slot % 64)) & 1);
  };
  auto occupy = [&](std::uint16_t tile, std::uint32_t slot) {
    auto& bits = occupied[tile];
    if (slot / 64 >= bits.size()) bits.resize(slot / 64 + 1, 0);
    bits[slot / 64] |= std::uint64_t{1} << (slot % 64);
    if (first_free[tile] == slot) {
      while (!is_free(tile, first_free[tile])) ++first_free[tile];
    }
  };
  // The first slot from `lower` on that is free on the sender and every receiver, 64 slots at a time.
  auto first_common_free = [&](const PendingTransfer& t, std::uint32_t lower) {
    auto word_of = [&](std::uint16_t tile, std::size_t word) {
      const auto& bits = occupied[tile];
      return word < bits.size() ? bits[word] : std::uint64_t{0};
    };
    for (std::size_t word = lower / 64;; ++word) {
      std::uint64_t taken = word_of(t.sender_tile, word);
      if (word == lower / 64) taken |= (std::uint64_t{1} << (lower % 64)) - 1;
      for (std::size_t r = 0; r < t.receivers.size() && taken != ~std::uint64_t{0}; ++r) {
        taken |= word_of(t.receivers[r].tile, word);
      }
      if (taken != ~std::uint64_t{0}) return static_cast<std::uint32_t>(word * 64 + std::countr_one(taken));
    }
  };
  for (std::uint32_t i : order) {
    const PendingTransfer& t = transfers[i];
    std::uint32_t lower = first_free[t.sender_tile];
    for (const TransferReceiver& r : t.receivers) lower = std::max(lower, first_free[r.tile]);
    for (std::uint32_t p : predecessors[i]) lower = std::max(lower, slot_of[p] + 1);
    const std::uint32_t slot = first_common_free(t, lower);
    occupy(t.sender_tile, slot);
    for (const TransferReceiver& r : t.receivers) occupy(r.tile, slot);
    if (slots.size() <= slot) slots.resize(slot + 1);
    slots[slot].push_back(i);
    slot_of[i] = slot;
  }
  return slots;
}

}  // namespace vez_codegen::exchange
