// Arbitrary bytes as one tile's host phase (run-table entry, data words and host operation, all
// read from tile memory) run by the host-exchange engine against two attached pages: no crash, and
// a tile the phase stops carries an exception.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sim/card/host/host_exchange_engine.hpp"
#include "sim/card/runtime/host_routines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint32_t entry = 0x57800;  // the entry's 12 bytes, then everything else as code
  constexpr std::uint32_t code = entry + 12;
  if (size > vez_sim::tile_memory_end - entry) return 0;
  std::vector<vez_sim::Tile> tiles(6);
  vez_sim::Tile& tile = tiles[5];
  tile.memory.write(entry, {data, size});
  // The data words the entry names, wherever it names them, come from the input too.
  tile.memory.write(0x50000, {data, std::min<std::size_t>(size, 0x180)});
  tile.start(0x4C200);
  std::array<std::uint32_t, 16> registers{};
  registers[2] = 1, registers[3] = entry, registers[4] = code;
  vez_sim::begin_host_phases(tile, false, registers, 0x50180);

  std::vector<std::uint8_t> command(4096), slots(2 * 4096);
  vez_sim::HostBuffers buffers;
  buffers.attach(0, reinterpret_cast<std::uintptr_t>(command.data()), 4096);
  buffers.attach(1, reinterpret_cast<std::uintptr_t>(slots.data()), 2 * 4096);
  const std::uint16_t loaded[] = {5};
  vez_sim::take_host_mark(tiles, loaded, buffers);
  vez_sim::take_host_mark(tiles, loaded, buffers);
  if (tile.host_wait) std::abort();  // one phase: it ran or it stopped
  if (tile.supervisor().stopped && tile.supervisor().exception == vez_sim::Exception::none) std::abort();
  return 0;
}
