// The tile core: runs the supervisor context's control words, as the compiler emits them and as
// the device runtime's start routine is written, on the tile's own registers and memory. Model
// calls run natively (tile/models.hpp). The core runs until the context halts, stops (breakpoint,
// fault or host stop request) or reaches an exchange synchronisation, where the card takes over.
#pragma once

#include <cstdint>

#include "sim/card/tile/tile.hpp"

namespace vez_sim {

enum class CoreOutcome : std::uint8_t {
  halted,   // the program completed
  waiting,  // at a synchronisation (tile.waiting says which) or waiting for the host (tile.host_wait)
  stopped,  // a breakpoint, a fault or a host stop request
  running,  // the step budget ran out with the context still running
  idle,     // the context was not runnable to begin with
};

// At most `step_budget` instructions; a program that loops longer stays active.
CoreOutcome run_supervisor(Tile& tile, std::uint64_t step_budget);

}  // namespace vez_sim
