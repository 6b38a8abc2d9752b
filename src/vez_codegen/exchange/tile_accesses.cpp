#include "vez_codegen/exchange/tile_accesses.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "vez_base/page_advice.hpp"
#include "vez_base/parallel_indices.hpp"

namespace vez_codegen::exchange {

namespace {

// Orders a tile's accesses by first byte, then length: a stable radix pass per address byte that
// varies, then the rare runs of one address by length. A receiving tile of a gathered operand
// holds thousands of accesses, which a comparison sort would take many times as long over.
void sort_by_address(std::span<TileAccess> accesses, std::vector<TileAccess>& scratch) {
  auto by_length = [](const TileAccess& a, const TileAccess& b) { return a.words < b.words; };
  std::uint32_t any = 0;
  std::uint32_t all = ~std::uint32_t{0};
  for (const TileAccess& a : accesses) {
    any |= a.address;
    all &= a.address;
  }
  const std::uint32_t varying = any ^ all;
  scratch.resize(accesses.size());
  std::span<TileAccess> from = accesses;
  std::span<TileAccess> to(scratch);
  for (unsigned shift = 0; shift < 32; shift += 8) {
    if (((varying >> shift) & 0xFF) == 0) continue;  // the same byte everywhere: order kept
    std::array<std::size_t, 257> at{};
    for (const TileAccess& a : from) ++at[((a.address >> shift) & 0xFF) + 1];
    for (std::size_t d = 1; d < at.size(); ++d) at[d] += at[d - 1];
    for (const TileAccess& a : from) to[at[(a.address >> shift) & 0xFF]++] = a;
    std::swap(from, to);
  }
  if (from.data() != accesses.data()) std::ranges::copy(from, accesses.begin());
  for (std::size_t i = 0; i < accesses.size();) {
    std::size_t j = i + 1;
    while (j < accesses.size() && accesses[j].address == accesses[i].address) ++j;
    if (j - i > 1) std::stable_sort(accesses.begin() + i, accesses.begin() + j, by_length);
    i = j;
  }
}

}  // namespace

TileAccesses::TileAccesses(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count,
                           std::size_t workers)
    : offsets_(std::size_t{tile_count} + 1, 0) {
  // The transfers in contiguous chunks, one per worker: each chunk counts its accesses per tile,
  // then writes them where the chunks before it end, so every tile's list stays in transfer order.
  const std::size_t chunks = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(transfers.size(), 1));
  auto chunk_begin = [&](std::size_t c) { return transfers.size() * c / chunks; };
  std::vector<std::vector<std::size_t>> counts(chunks, std::vector<std::size_t>(tile_count, 0));
  vez_base::parallel_indices(chunks, workers, [&](std::size_t, std::size_t c) {
    std::vector<std::size_t>& count = counts[c];
    for (std::size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) {
      ++count.at(transfers[i].sender_tile);
      for (const TransferReceiver& r : transfers[i].receivers) ++count.at(r.tile);
    }
  });
  std::vector<std::vector<std::size_t>> next(chunks, std::vector<std::size_t>(tile_count, 0));
  std::size_t total = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    offsets_[tile] = total;
    for (std::size_t c = 0; c < chunks; ++c) {
      next[c][tile] = total;
      total += counts[c][tile];
    }
  }
  offsets_[tile_count] = total;
  // Every tile's list takes a piece of both arrays, written by whichever worker walks that tile.
  const auto backed = [total](std::unique_ptr<TileAccess[]> accesses) {
    vez_base::back_pages(std::span(accesses.get(), total));
    return accesses;
  };
  entries_ = backed(std::make_unique_for_overwrite<TileAccess[]>(total));
  vez_base::parallel_indices(chunks, workers, [&](std::size_t, std::size_t c) {
    std::vector<std::size_t>& at = next[c];
    for (std::size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) {
      const PendingTransfer& t = transfers[i];
      const auto index = static_cast<std::uint32_t>(i);
      entries_[at[t.sender_tile]++] = TileAccess{index, 0, t.sender_address, t.words};
      for (std::uint32_t k = 0; k < t.receivers.size(); ++k) {
        entries_[at[t.receivers[k].tile]++] = TileAccess{index, k + 1, t.receivers[k].address, t.words};
      }
    }
  });
  by_address_ = backed(std::make_unique_for_overwrite<TileAccess[]>(total));
  std::vector<std::vector<TileAccess>> scratch(std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(tile_count, 1)));
  vez_base::parallel_indices(tile_count, workers, [&](std::size_t worker, std::size_t tile) {
    TileAccess* first = by_address_.get() + offsets_[tile];
    TileAccess* last = std::copy(entries_.get() + offsets_[tile], entries_.get() + offsets_[tile + 1], first);
    auto key = [](const TileAccess& a) { return std::pair(a.address, a.words); };
    // A tile's transfers often come in address order already.
    if (!std::ranges::is_sorted(first, last, {}, key)) sort_by_address(std::span(first, last), scratch[worker]);
  });
}

}  // namespace vez_codegen::exchange
