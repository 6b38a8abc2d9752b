// Cutting bindings into chunks and scheduling the chunks into phases.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_codegen/host/host_plan.hpp"

namespace vez_codegen::host {

namespace {

using package::fail;
using package::integer_error;
using package::PackageBuildError;


}  // namespace

// Cuts host buffer bindings into chunks of at most host_slot_bytes and schedules the chunks into
// phases. collect walks the slices of each binding and advances a running buffer offset, so a
// later call given the same counter continues behind the earlier bindings. batch deals such a list
// out so that a tile has at most one chunk per phase, writing the host-side slices and the
// tile-side transfers in the same order. Overflow ends either step with a PackageBuildError, and
// the debug_fmt overloads print the records.
void debug_fmt(std::string& out, TransferDirection direction) {
  out += direction == TransferDirection::HostToTile ? "HostToTile" : "TileToHost";
}

void debug_fmt(std::string& out, const PendingTransfer& t) {
  vez_base::debug_record(out, "PendingTransfer", "copy_destination", t.copy_destination, "tile_address",
                         t.tile_address, "length", t.length, "tile", t.tile, "direction", t.direction,
                         "buffer_offset", t.buffer_offset);
}

void debug_fmt(std::string& out, const Transfer& t) {
  vez_base::debug_record(out, "Transfer", "copy_destination", t.copy_destination, "tile_address", t.tile_address,
                         "host_offset", t.host_offset, "length", t.length, "tile", t.tile, "direction",
                         t.direction);
}

void debug_fmt(std::string& out, const Phase& phase) {
  vez_base::debug_record(out, "Phase", "transfers", phase.transfers);
}

// `buffer_offset` is read and advanced: bindings lie one behind the other in the buffer. It moves
// only once a binding is complete, so after an error it still marks the end of the last complete
// binding.
std::expected<std::vector<PendingTransfer>, PackageBuildError> collect(std::span<const vez_package::Binding> bindings,
                                                                       TransferDirection direction,
                                                                       std::uint64_t& buffer_offset) {
  std::vector<PendingTransfer> pending;
  for (const vez_package::Binding& binding : bindings) {
    const std::uint64_t base = buffer_offset;
    for (const vez_package::RegionSlice& slice : binding.slices) {
      auto position = vez_base::checked_add(base, slice.offset);
      if (!position) return fail("host file offset overflow");
      auto size = vez_base::narrow<std::uint32_t>(slice.size);
      if (!size) return integer_error();
      auto tile = vez_base::narrow<std::uint16_t>(slice.tile);
      if (!tile) return integer_error();
      std::uint32_t address = slice.address;
      std::uint32_t remaining = *size;
      // A slice of size zero adds no chunk. With a slot of S bytes, a slice of 2S + 4 bytes gives
      // chunks of S, S and 4, whose tile address and buffer offset advance together.
      while (remaining > 0) {
        const std::uint32_t length = std::min(remaining, host_slot_bytes);
        pending.push_back(PendingTransfer{.copy_destination = std::nullopt,
                                          .tile_address = address,
                                          .length = length,
                                          .tile = *tile,
                                          .direction = direction,
                                          .buffer_offset = *position});
        remaining -= length;
        auto next_address = vez_base::checked_add(address, length);
        // Checked after the last chunk too, so a slice that ends exactly at 2^32 is refused.
        if (!next_address) return fail("host tile address overflow");
        address = *next_address;
        position = vez_base::checked_add<std::uint64_t>(*position, length);
        if (!position) return fail("host file offset overflow");
      }
    }
    // The extent is the furthest slice end, not the sum of sizes, because slices may leave gaps or
    // come in any order. Slices at offset 0 and 16, each 8 bytes long, give 24, so a binding based
    // at 100 puts the next one at 124.
    std::uint64_t extent = 0;
    for (const vez_package::RegionSlice& slice : binding.slices) {
      auto end = vez_base::checked_add(slice.offset, slice.size);
      if (!end) return fail("binding size overflow");
      extent = std::max(extent, *end);
    }
    auto next = vez_base::checked_add(base, extent);
    if (!next) return fail("host binding offset overflow");
    buffer_offset = *next;
  }
  return pending;
}

// Phase n holds the n-th chunk of every tile that has that many, so the longest queue sets the
// number of phases. If tile 3 has two chunks and tile 7 has one, the phases are {3, 7} and {3},
// and batch_ends is 2, 3. An empty list gives no phases.
std::expected<HostBatches, PackageBuildError> batch(std::vector<PendingTransfer> pending,
                                                    const std::map<std::uint16_t, std::uint32_t>& ranks) {
  // One first-in first-out queue per tile, in ascending tile order.
  struct Queue {
    std::uint32_t rank = 0;
    std::vector<std::size_t> transfers{};  // indices into `pending`
    std::size_t next = 0;
  };
  // Queued by tile number in a table: a large plan has a chunk for every few kilobytes of every tile.
  std::uint16_t last_tile = 0;
  for (const PendingTransfer& t : pending) last_tile = std::max(last_tile, t.tile);
  std::vector<Queue> by_tile(pending.empty() ? 0 : std::size_t{last_tile} + 1);
  for (std::size_t index = 0; index < pending.size(); ++index) by_tile[pending[index].tile].transfers.push_back(index);
  std::vector<Queue> queues;
  for (std::size_t tile = 0; tile < by_tile.size(); ++tile) {
    Queue& queue = by_tile[tile];
    // Queues kept here must hold a chunk, since the phase loop reads the next index without a
    // bounds check.
    if (queue.transfers.empty()) continue;
    const auto rank = ranks.find(static_cast<std::uint16_t>(tile));
    // Every tile of the plan is ranked; a missing one is the caller's fault.
    if (rank == ranks.end()) throw std::logic_error("host batch: tile without a rank");
    queue.rank = rank->second;
    queues.push_back(std::move(queue));
  }

  HostBatches batches;
  batches.slices.reserve(pending.size());
  while (!queues.empty()) {
    Phase phase;
    phase.transfers.reserve(queues.size());
    for (Queue& queue : queues) {
      const PendingTransfer& transfer = pending[queue.transfers[queue.next++]];
      if (queue.rank > 0xFFFFF) return fail("host page offset overflow");
      // The slot follows from the tile's rank, not its number, and is the same in every phase.
      // Rank 2 gets page offset 2 * host_slot_bytes, while the tile-side offset lies one slot
      // higher, at 3 * host_slot_bytes.
      const std::uint32_t slot = queue.rank * host_slot_bytes;
      const auto host_offset = vez_base::checked_add(slot, host_slot_bytes);
      if (!host_offset) return fail("host exchange offset overflow");
      batches.slices.push_back(vez_package::HostSlice{
          .page = 1, .page_offset = slot, .buffer_offset = transfer.buffer_offset, .length = transfer.length});
      phase.transfers.push_back(Transfer{.copy_destination = transfer.copy_destination,
                                         .tile_address = transfer.tile_address,
                                         .host_offset = *host_offset,
                                         .length = transfer.length,
                                         .tile = transfer.tile,
                                         .direction = transfer.direction});
    }
    // Drops used-up queues before the next round would read past them. The rest keep their order,
    // so each phase stays sorted by tile, which the binary search in plan_tile needs.
    std::erase_if(queues, [](const Queue& queue) { return queue.next == queue.transfers.size(); });
    batches.phases.push_back(std::move(phase));
    const auto end = vez_base::narrow<std::uint32_t>(batches.slices.size());
    if (!end) return integer_error();
    // Running total of slices: a phase's slices start at the previous entry, or at 0 for the first
    // phase, and stop before this one.
    batches.batch_ends.push_back(*end);
  }
  return batches;
}

}  // namespace vez_codegen::host
