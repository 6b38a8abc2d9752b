/*
 * Splits a byte range of one tile's memory at page boundaries and copies piece by piece between
 * the pages and the caller's buffer. The span forms of read and write both go through pieces,
 * which checks the range, makes missing pages and hands over their bytes in address order, while a
 * running count in the caller places each piece. A read makes pages too, so it also changes the
 * object.
 */
#include "sim/card/fabric/paged_tile_memory.hpp"

#include <algorithm>
#include <stdexcept>

namespace vez_sim {

template <class Visit>
void PagedTileMemory::pieces(std::uint16_t tile, std::uint32_t address, std::size_t bytes, Visit&& visit) {
  // The sum is taken in 64 bits, so a range near the top of the 32-bit addresses cannot wrap
  // around and pass the check.
  if (address < tile_memory_start || address + std::uint64_t{bytes} > tile_memory_end) {
    throw std::out_of_range("tile memory range");
  }
  std::vector<std::unique_ptr<Page>>& pages = tiles_.at(tile);
  if (pages.empty()) pages.resize((tile_memory_end - tile_memory_start) / page_bytes);
  std::uint32_t offset = address - tile_memory_start;
  while (bytes > 0) {
    std::unique_ptr<Page>& page = pages[offset / page_bytes];
    if (!page) page = std::make_unique<Page>();
    const std::uint32_t in_page = offset % page_bytes;
    // For 100 bytes at offset 4090 the first piece is 6 bytes, up to the page's end, and the
    // second is the other 94.
    const std::size_t piece = std::min<std::size_t>(bytes, page_bytes - in_page);
    visit(std::span<std::uint8_t>(page->data() + in_page, piece));
    offset += static_cast<std::uint32_t>(piece);
    bytes -= piece;
  }
}

void PagedTileMemory::read(std::uint16_t tile, std::uint32_t address, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  pieces(tile, address, out.size(), [&](std::span<std::uint8_t> piece) {
    std::ranges::copy(piece, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += piece.size();
  });
}

void PagedTileMemory::write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  pieces(tile, address, bytes.size(), [&](std::span<std::uint8_t> piece) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done), piece.size(), piece.begin());
    done += piece.size();
  });
}

std::vector<std::uint8_t> PagedTileMemory::read(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  read(tile, address, out);
  return out;
}

}  // namespace vez_sim
