#include "vez_codegen/exchange/slot_schedule.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <queue>
#include <span>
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

namespace {

// Per tile, the occupied slots as bits (64 slots a word), and a hint below which every slot is
// occupied. Suits phases whose transfers each touch a few tiles.
class OccupancyByTile {
 public:
  OccupancyByTile(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count)
      : transfers_(transfers), occupied_(tile_count), first_free_(tile_count, 0) {}

  // The first slot from `lower` on that is free on the sender and every receiver of transfer `i`,
  // and no lower than any of their hints.
  std::uint32_t first_common_free(std::uint32_t i, std::uint32_t lower) const {
    const PendingTransfer& t = transfers_[i];
    lower = std::max(lower, first_free_[t.sender_tile]);
    for (const TransferReceiver& r : t.receivers) lower = std::max(lower, first_free_[r.tile]);
    for (std::size_t word = lower / 64;; ++word) {
      std::uint64_t taken = word_of(t.sender_tile, word);
      if (word == lower / 64) taken |= (std::uint64_t{1} << (lower % 64)) - 1;
      for (std::size_t r = 0; r < t.receivers.size() && taken != ~std::uint64_t{0}; ++r) {
        taken |= word_of(t.receivers[r].tile, word);
      }
      if (taken != ~std::uint64_t{0}) return static_cast<std::uint32_t>(word * 64 + std::countr_one(taken));
    }
  }

  void occupy(std::uint32_t i, std::uint32_t slot) {
    const PendingTransfer& t = transfers_[i];
    occupy_tile(t.sender_tile, slot);
    for (const TransferReceiver& r : t.receivers) occupy_tile(r.tile, slot);
  }

 private:
  std::uint64_t word_of(std::uint16_t tile, std::size_t word) const {
    const auto& bits = occupied_[tile];
    return word < bits.size() ? bits[word] : std::uint64_t{0};
  }
  bool is_free(std::uint16_t tile, std::uint32_t slot) const { return !((word_of(tile, slot / 64) >> (slot % 64)) & 1); }
  void occupy_tile(std::uint16_t tile, std::uint32_t slot) {
    auto& bits = occupied_[tile];
    if (slot / 64 >= bits.size()) bits.resize(slot / 64 + 1, 0);
    bits[slot / 64] |= std::uint64_t{1} << (slot % 64);
    if (first_free_[tile] == slot) {
      while (!is_free(tile, first_free_[tile])) ++first_free_[tile];
    }
  }

  const std::vector<PendingTransfer>& transfers_;
  std::vector<std::vector<std::uint64_t>> occupied_;
  std::vector<std::uint32_t> first_free_;
};

// Per slot, the tiles taking part in it as bits, and per tile the same hint as above. Each
// transfer's tiles are made a bit set once, on the workers. Suits phases of wide multicasts: a
// transfer reaching half the card is placed in a few dozen word operations per slot tried, where
// the tile-by-tile bits make several passes over its hundreds of receivers in scattered memory.
class OccupancyBySlot {
 public:
  OccupancyBySlot(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count, std::size_t workers)
      : words_((std::size_t{tile_count} + 63) / 64), tiles_(transfers.size() * words_, 0), first_free_(tile_count, 0) {
    vez_base::parallel_indices(transfers.size(), workers, [&](std::size_t, std::size_t i) {
      std::uint64_t* set = tiles_.data() + i * words_;
      auto add = [&](std::uint16_t tile) { set[tile / 64] |= std::uint64_t{1} << (tile % 64); };
      add(transfers[i].sender_tile);
      for (const TransferReceiver& r : transfers[i].receivers) add(r.tile);
    });
  }

  std::uint32_t first_common_free(std::uint32_t i, std::uint32_t lower) const {
    const std::uint64_t* set = tiles_.data() + i * words_;
    each_tile(set, [&](std::uint16_t tile) { lower = std::max(lower, first_free_[tile]); });
    for (std::uint32_t slot = lower;; ++slot) {
      if (std::size_t{slot} * words_ >= occupied_.size()) return slot;
      const std::uint64_t* taken = occupied_.data() + std::size_t{slot} * words_;
      bool clash = false;
      for (std::size_t w = 0; w < words_ && !clash; ++w) clash = (taken[w] & set[w]) != 0;
      if (!clash) return slot;
    }
  }

  void occupy(std::uint32_t i, std::uint32_t slot) {
    const std::uint64_t* set = tiles_.data() + i * words_;
    if (std::size_t{slot} * words_ >= occupied_.size()) occupied_.resize((std::size_t{slot} + 1) * words_, 0);
    std::uint64_t* taken = occupied_.data() + std::size_t{slot} * words_;
    for (std::size_t w = 0; w < words_; ++w) taken[w] |= set[w];
    each_tile(set, [&](std::uint16_t tile) {
      if (first_free_[tile] != slot) return;
      while (!is_free(tile, first_free_[tile])) ++first_free_[tile];
    });
  }

 private:
  template <class F>
  void each_tile(const std::uint64_t* set, F&& f) const {
    for (std::size_t w = 0; w < words_; ++w) {
      for (std::uint64_t bits = set[w]; bits != 0; bits &= bits - 1) {
        f(static_cast<std::uint16_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
      }
    }
  }
  bool is_free(std::uint16_t tile, std::uint32_t slot) const {
    const std::size_t at = std::size_t{slot} * words_ + tile / 64;
    return at >= occupied_.size() || !((occupied_[at] >> (tile % 64)) & 1);
  }

  std::size_t words_;
  std::vector<std::uint64_t> tiles_;     // transfer i's tiles at words [i * words_, (i + 1) * words_)
  std::vector<std::uint64_t> occupied_;  // slot s's tiles at words [s * words_, (s + 1) * words_)
  std::vector<std::uint32_t> first_free_;
};

// Each transfer in `order` goes into the first slot where its sender and receivers are all free,
// after the slots of the transfers it depends on.
template <class Occupancy>
std::vector<std::vector<std::uint32_t>> assign_slots(std::span<const std::uint32_t> order,
                                                     const std::vector<std::vector<std::uint32_t>>& predecessors,
                                                     Occupancy& occupancy) {
  std::vector<std::uint32_t> slot_of(predecessors.size(), 0);
  std::vector<std::vector<std::uint32_t>> slots;
  for (std::uint32_t i : order) {
    std::uint32_t lower = 0;
    for (std::uint32_t p : predecessors[i]) lower = std::max(lower, slot_of[p] + 1);
    const std::uint32_t slot = occupancy.first_common_free(i, lower);
    occupancy.occupy(i, slot);
    if (slots.size() <= slot) slots.resize(slot + 1);
    slots[slot].push_back(i);
    slot_of[i] = slot;
  }
  return slots;
}

}  // namespace

std::vector<std::vector<std::uint32_t>> schedule_slots(const std::vector<PendingTransfer>& transfers,
                                                       const TileAccesses& accesses, std::size_t workers,
                                                       SlotOccupancy occupancy) {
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
  std::vector<Key> keys(n);
  vez_base::parallel_indices(n, workers, [&](std::size_t, std::size_t at) {
    const auto i = static_cast<std::uint32_t>(at);
    const PendingTransfer& t = transfers[i];
    std::uint64_t tile_load = load[t.sender_tile];
    for (const TransferReceiver& r : t.receivers) tile_load += load[r.tile];
    keys[i] = Key{tile_load, t.receivers.size(), t.words, ~std::uint32_t{t.sender_tile}, ~i};
  });
  std::priority_queue<std::pair<Key, std::uint32_t>> ready;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (waiting[i] == 0) ready.emplace(keys[i], i);
  }
  std::vector<std::uint32_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    std::uint32_t i = ready.top().second;
    ready.pop();
    order.push_back(i);
    for (std::uint32_t s : successors[i]) {
      if (--waiting[s] == 0) ready.emplace(keys[s], s);
    }
  }

  if (occupancy == SlotOccupancy::automatic) {
    // A transfer's bit set costs a word per 64 tiles; its receiver list a word per receiver.
    std::size_t receivers = 0;
    for (const PendingTransfer& t : transfers) receivers += t.receivers.size();
    occupancy = receivers >= std::size_t{n} * ((std::size_t{tile_count} + 63) / 64) * wide_multicast_factor
                    ? SlotOccupancy::by_slot
                    : SlotOccupancy::by_tile;
  }
  if (occupancy == SlotOccupancy::by_slot) {
    OccupancyBySlot by_slot(transfers, tile_count, workers);
    return assign_slots(order, predecessors, by_slot);
  }
  OccupancyByTile by_tile(transfers, tile_count);
  return assign_slots(order, predecessors, by_tile);
}

}  // namespace vez_codegen::exchange
