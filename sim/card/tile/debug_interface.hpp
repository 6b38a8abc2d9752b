// A tile's debug block as the card answers it: context status, stop mask, release, and the tile
// debug interface (TDI) that executes single instruction words in a context on the host's behalf.
//
// TDI instruction words (any other fails with error code 1 in the TDI status):
//   0x43008070 + i << 20   data := $m(i)          0x41000070 / 0x41010070   $m0 / $m1 := data
//   0x41000000             $m0 := program counter 0x41000001               $m0 := status value
//   0x01F01000             $m0 := word at $m1     0x4F10F000               word at $m1 := $m0
// An instruction in a context that is running fails with code 2; a memory word outside the tile
// memory window, or unaligned, fails with code 3; a context number of 7 or more with code 4.
#pragma once

#include <cstdint>

#include "sim/card/tile/tile.hpp"
#include "vez_driver/registers.hpp"

namespace vez_sim {

// The registers of a tile's debug block, as the driver names them.
namespace debug_block = vez_driver::reg::tile;

enum class TdiError : std::uint32_t { none = 0, unknown_word = 1, context_running = 2, bad_address = 3, bad_context = 4 };

std::uint32_t read_debug_register(const Tile& tile, std::uint32_t block_offset);

// True when the write may let a context run on (a release), so the card runs the tiles again.
bool write_debug_register(Tile& tile, std::uint32_t block_offset, std::uint32_t value);

// Executes one TDI instruction word in context `ctx`.
TdiError execute_tdi(Tile& tile, std::uint32_t ctx, std::uint32_t word);

}  // namespace vez_sim
