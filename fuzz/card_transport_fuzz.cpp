// Arbitrary bytes as the loader transport the card's secondary bootloader reads: no crash, every
// write stays in tile memory, and a tile it reports as loaded exists.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sim/card/loader/secondary_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<vez_sim::Tile> tiles(4);
  auto loaded = vez_sim::take_batch({data, size}, tiles);
  if (loaded) {
    for (std::uint16_t tile : *loaded) {
      if (tile >= tiles.size()) std::abort();
    }
  }
  (void)vez_sim::is_execute_sentinel({data, size});
  return 0;
}
