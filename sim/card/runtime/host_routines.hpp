// `corvane_static_host_run` and `corvane_static_repeat_call`: the device runtime's host phase
// routines. Both park the calling supervisor in a host wait (runtime/host_wait.hpp) that the
// card's host-exchange engine (host/host_exchange_engine.hpp) advances mark by mark; the context
// continues behind its call word once the last phase has run.
#pragma once

#include <array>
#include <cstdint>

#include "sim/card/tile/tile.hpp"

namespace vez_sim {

// host_run: r2 phases, r3 the first phase's run-table entry (the next ones follow it, 12 bytes
// each), r4 the phases' host operation; `staging` is where the host-to-tile chunks land.
// repeat_call (`idle`): r2 phases, r3 the idle program. No phases: nothing to wait for.
void begin_host_phases(Tile& tile, bool idle, const std::array<std::uint32_t, 16>& registers, std::uint32_t staging);

}  // namespace vez_sim
