// Arbitrary words as the exchange rows of a few tiles, run as one phase on the fabric: no crash, and
// every outcome is a run or a fault. The rows come from package files, so they are outside bytes.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "sim/card/fabric/exchange_fabric.hpp"
#include "sim/card/fabric/paged_tile_memory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Byte 0: the tile count (1 to 8) and whether a word is dropped; byte 1: the dropped word; then
  // each tile's control word and program, the words split evenly between the tiles.
  if (size < 2) return 0;
  const std::size_t tile_count = 1 + (data[0] & 7);
  std::optional<vez_sim::FabricDrop> drop;
  if ((data[0] & 0x80) != 0) drop = vez_sim::FabricDrop{static_cast<std::uint16_t>((data[0] >> 3) & 7), data[1]};
  std::vector<std::uint32_t> words((size - 2) / 4);
  if (!words.empty()) std::memcpy(words.data(), data + 2, words.size() * 4);
  const std::size_t share = words.size() / tile_count;
  std::vector<vez_sim::FabricTile> tiles;
  for (std::size_t t = 0; t < tile_count; ++t) {
    std::span<const std::uint32_t> program(words.data() + t * share, share);
    vez_sim::FabricTile tile{static_cast<std::uint16_t>(t), program, 0};
    if (!program.empty()) {
      tile.control_word = program.front();
      tile.program = program.subspan(1);
    }
    tiles.push_back(tile);
  }
  vez_sim::PagedTileMemory memory(tile_count);
  (void)vez_sim::run_exchange_phase(tiles, memory, drop);
  return 0;
}
