// Per tile, the transfers of a phase that touch it: the sender's read and each receiver's write,
// in transfer order and in address order. The per-tile passes of exchange lowering (memory dependencies, overlap and
// identical-destination checks, program building) read the phase through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vez_codegen/exchange/pending_transfer.hpp"

namespace vez_codegen::exchange {

// The bytes an access touches are kept with it: the per-tile passes read little else, and the
// transfers' receiver lists lie all over memory. No member initializers: a phase's millions of
// entries are written once, by the workers, and never zeroed first.
struct TileAccess {
  std::uint32_t transfer;
  std::uint32_t position;  // 0 for the sender, k + 1 for receiver k
  std::uint32_t address;   // the first byte the access touches
  std::uint32_t words;     // the transfer's length
  bool write() const { return position != 0; }
  std::uint64_t end() const { return address + 4 * std::uint64_t{words}; }
};

class TileAccesses {
 public:
  // Built on `workers` threads.
  TileAccesses(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count, std::size_t workers = 1);

  std::span<const TileAccess> of(std::uint16_t tile) const {
    return std::span<const TileAccess>(entries_.get() + offsets_[tile], offsets_[tile + 1] - offsets_[tile]);
  }
  // The same accesses by first byte, then length; the order among equal ones is unspecified. The
  // checks that look for overlapping or identical bytes walk this order.
  std::span<const TileAccess> by_address(std::uint16_t tile) const {
    return std::span<const TileAccess>(by_address_.get() + offsets_[tile], offsets_[tile + 1] - offsets_[tile]);
  }
  std::uint16_t tile_count() const { return static_cast<std::uint16_t>(offsets_.size() - 1); }
  // Accesses over all tiles.
  std::size_t size() const { return offsets_.back(); }

 private:
  std::vector<std::size_t> offsets_;
  std::unique_ptr<TileAccess[]> entries_;
  std::unique_ptr<TileAccess[]> by_address_;
};

}  // namespace vez_codegen::exchange
