// Exchange lowering: every exchange phase of the low-level program becomes byte-exact transfers
// between placed tile addresses, scheduled into conflict-free slots and placed at exact cycles in
// per-tile exchange programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "vez_codegen/exchange/exchange_lowering_error.hpp"
#include "vez_codegen/exchange/physical_exchange_phase.hpp"
#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/place/placement.hpp"
#include "vez_exchange/topology.hpp"

namespace vez_codegen::exchange {

// One PhysicalExchangePhase per exchange phase, in program order, or the error of the first phase
// that fails. With `diagnostics` every phase logs its scheduler diagnostics. Phases are lowered on
// `workers` threads; the result and the log events, emitted on the calling thread in phase order,
// do not depend on the count.
std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower_exchanges(
    const low::LowProgram& program, const place::Placement& placement, const vez_exchange::Topology& topology,
    bool diagnostics, std::size_t workers);
// On one worker per hardware thread.
std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower_exchanges(
    const low::LowProgram& program, const place::Placement& placement, const vez_exchange::Topology& topology,
    bool diagnostics);

// The program of a tile that takes no part in a phase: the return word alone.
std::vector<std::uint32_t> inactive_exchange_program();

}  // namespace vez_codegen::exchange
