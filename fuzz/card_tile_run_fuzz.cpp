// Arbitrary bytes as a tile's code, model bodies included, run on the tile core: no crash, and a
// context that stops does so with an exception or at a breakpoint.
#include <cstdint>
#include <cstdlib>

#include "sim/card/tile/tile_core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint32_t code = 0x4C010;
  if (size > vez_sim::tile_memory_end - code) return 0;
  vez_sim::Tile tile;
  tile.memory.write(code, {data, size});
  tile.start(code);
  const auto outcome = vez_sim::run_supervisor(tile, 20'000);
  if (outcome == vez_sim::CoreOutcome::stopped && tile.supervisor().exception == vez_sim::Exception::none) std::abort();
  return 0;
}
