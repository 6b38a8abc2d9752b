/*
 * Serves a tile's debug registers from the fields of the tile and runs TDI words in its contexts.
 * To read memory, the host puts the address in the TDI data register, executes the word that moves
 * it to $m1, then the load into $m0, then the copy of $m0 back to the data register. This
 * overwrites $m0 and $m1, so a host that borrows a context must save and restore them.
 */
#include "sim/card/tile/debug_interface.hpp"

namespace vez_sim {

using namespace debug_block;

std::uint32_t read_debug_register(const Tile& tile, std::uint32_t block_offset) {
  switch (block_offset) {
    case context_status: return tile.status_register();
    case stop_mask: return tile.stop_mask;
    case tdi_instruction: return tile.tdi_instruction;
    case tdi_context: return tile.tdi_context;
    case tdi_data: return tile.tdi_data;
    case tdi_status: return tile.tdi_status;
    case tdi_command: return tile.tdi_command;
    case exchange_state_first: return tile.exchange_state[0];
    case exchange_state_second: return tile.exchange_state[1];
    // Offsets without a readable register, the release among them, read as zero.
    default: return 0;
  }
}

bool write_debug_register(Tile& tile, std::uint32_t block_offset, std::uint32_t value) {
  switch (block_offset) {
    case stop_mask: {
      // A stop request takes effect at once: tiles only run inside the card's own accesses.
      for (std::uint32_t ctx = 0; ctx < tile_context_count; ++ctx) {
        if ((value >> ctx) & 1u) tile.contexts[ctx].stopped = true;
      }
      tile.stop_mask = value;
      return false;
    }
    case release: {
      bool released = false;
      for (std::uint32_t ctx = 0; ctx < tile_context_count; ++ctx) {
        // A context still named in the stop mask stays stopped: with a mask of 0b01, releasing
        // 0b11 frees only context 1. The host must therefore clear the mask first.
        if (((value >> ctx) & 1u) == 0 || ((tile.stop_mask >> ctx) & 1u) != 0) continue;
        Context& context = tile.contexts[ctx];
        // The exception goes with the release; a context that faulted runs the faulting word
        // again and faults anew.
        context.exception = Exception::none;
        context.stopped = false;
        released = true;
      }
      return released;
    }
    case tdi_instruction:
      tile.tdi_instruction = value;
      // Only this write executes, and only if the command register already holds tdi_execute, so
      // context, data and command must be set beforehand.
      if (tile.tdi_command == tdi_execute) tile.tdi_status = static_cast<std::uint32_t>(execute_tdi(tile, tile.tdi_context, value));
      return false;
    case tdi_context: tile.tdi_context = value; return false;
    case tdi_data: tile.tdi_data = value; return false;
    case tdi_command: tile.tdi_command = value; return false;
    default: return false;  // status, TDI status and exchange state are read-only
  }
}

TdiError execute_tdi(Tile& tile, std::uint32_t ctx, std::uint32_t word) {
  if (ctx >= tile_context_count) return TdiError::bad_context;
  Context& context = tile.contexts[ctx];
  if (context.runnable()) return TdiError::context_running;
  auto& m = context.registers;
  // The mask leaves out bits 20 to 23, which hold the register number.
  if ((word & 0xFF0FFFFFu) == 0x43008070u) {
    tile.tdi_data = m[(word >> 20) & 15u];
    return TdiError::none;
  }
  switch (word) {
    case 0x41000070: m[0] = tile.tdi_data; return TdiError::none;
    case 0x41010070: m[1] = tile.tdi_data; return TdiError::none;
    case 0x41000000: m[0] = context.pc; return TdiError::none;
    case 0x41000001: m[0] = context.status_value(); return TdiError::none;
    case 0x01F01000: {
      auto value = tile.memory.load32(m[1]);
      if (!value) return TdiError::bad_address;
      m[0] = *value;
      return TdiError::none;
    }
    case 0x4F10F000:
      if (!tile.memory.store32(m[1], m[0])) return TdiError::bad_address;
      tile.model_calls.clear();
      return TdiError::none;
    default: return TdiError::unknown_word;
  }
}

}  // namespace vez_sim
