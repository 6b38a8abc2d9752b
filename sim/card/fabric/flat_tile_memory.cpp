/*
 * Keeps each tile's memory in its own buffer, allocated on first use, and sends reads and writes
 * through one range check before copying.
 */
#include "sim/card/fabric/flat_tile_memory.hpp"

#include <algorithm>
#include <stdexcept>

namespace vez_sim {

std::span<std::uint8_t> FlatTileMemory::tile(std::uint16_t tile) {
  std::vector<std::uint8_t>& memory = tiles_.at(tile);
  // The first access, even a read, creates the buffer zero-filled, so untouched memory reads as 0.
  if (memory.empty()) memory.resize(tile_memory_end - tile_memory_start);
  return memory;
}

std::span<std::uint8_t> FlatTileMemory::bytes(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes) {
  // The sum is taken in 64 bits because 0xFFFFFFFC + 8 would wrap to 4 in 32 and pass.
  if (address < tile_memory_start || std::uint64_t{address} + bytes > tile_memory_end) {
    throw std::out_of_range("tile memory range");
  }
  return this->tile(tile).subspan(address - tile_memory_start, bytes);
}

void FlatTileMemory::read(std::uint16_t tile, std::uint32_t address, std::span<std::uint8_t> out) {
  std::span<std::uint8_t> from = bytes(tile, address, static_cast<std::uint32_t>(out.size()));
  std::ranges::copy(from, out.begin());
}

void FlatTileMemory::write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  std::ranges::copy(bytes, this->bytes(tile, address, static_cast<std::uint32_t>(bytes.size())).begin());
}

}  // namespace vez_sim
