// Tile memory as flat byte arrays, one per tile, each made on first use and zero-filled: the
// simplest memory the exchange fabric can run on.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/card/fabric/exchange_fabric.hpp"

namespace vez_sim {

class FlatTileMemory final : public FabricMemory {
 public:
  explicit FlatTileMemory(std::size_t tiles) : tiles_(tiles) {}

  // The whole memory of a tile, index 0 at tile_memory_start.
  std::span<std::uint8_t> tile(std::uint16_t tile);
  // Bytes [address, address + bytes) of a tile; the range must lie inside tile memory.
  std::span<std::uint8_t> bytes(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes);

  void read(std::uint16_t tile, std::uint32_t address, std::span<std::uint8_t> out) override;
  void write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) override;

 private:
  std::vector<std::vector<std::uint8_t>> tiles_;
};

}  // namespace vez_sim
