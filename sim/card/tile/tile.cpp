/*
 * Puts a tile into its reset, started and faulted states and packs its context states into one
 * status word; start clears only the supervisor and its waits, so memory, cycle count and last
 * fault carry over.
 */
#include "sim/card/tile/tile.hpp"

#include <utility>

namespace vez_sim {

void Tile::reset() {
  memory.clear();
  contexts = {};
  cycles = 0;
  waiting.reset();
  host_wait.reset();
  phase_control_word = 0;
  last_fault.reset();
  model_calls.clear();
  wrong_value.reset();
  stop_mask = tdi_instruction = tdi_context = tdi_data = tdi_status = tdi_command = 0;
  exchange_state = {};
  receive_error = 0;
}

void Tile::start(std::uint32_t entry) {
  Context& context = supervisor();
  context = Context{};
  context.pc = entry;
  context.active = true;
  waiting.reset();
  host_wait.reset();
}

void Tile::fault(std::uint32_t ctx, TileFault fault) {
  Context& context = contexts[ctx];
  context.pc = fault.pc;
  context.stopped = true;
  context.exception = fault.exception;
  last_fault = std::move(fault);
}

// Two bits per context, context 0 lowest, with the receive error from bit 27: a stopped active
// supervisor and error 3 give 0x18000003.
std::uint32_t Tile::status_register() const {
  std::uint32_t status = 0;
  for (std::uint32_t ctx = 0; ctx < tile_context_count; ++ctx) status |= contexts[ctx].run_state() << (2 * ctx);
  return status | (std::uint32_t{receive_error} & 7u) << 27;
}

}  // namespace vez_sim
