#include "vez_codegen/exchange/tile_accesses.hpp"

namespace vez_codegen::exchange {

TileAccesses::TileAccesses(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count)
    : offsets_(std::size_t{tile_count} + 1, 0) {
  for (const PendingTransfer& t : transfers) {
    ++offsets_.at(std::size_t{t.sender_tile} + 1);
    for (const TransferReceiver& r : t.receivers) ++offsets_.at(std::size_t{r.tile} + 1);
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) offsets_[tile + 1] += offsets_[tile];
  entries_.resize(offsets_.back());
  std::vector<std::size_t> next(offsets_.begin(), offsets_.end() - 1);
  for (std::uint32_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& t = transfers[i];
    entries_[next[t.sender_tile]++] = TileAccess{i, 0};
    for (std::uint32_t k = 0; k < t.receivers.size(); ++k) entries_[next[t.receivers[k].tile]++] = TileAccess{i, k + 1};
  }
}

}  // namespace vez_codegen::exchange
