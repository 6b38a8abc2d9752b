// Profiling: which program steps record a cycle-counter sample and where, the description of every
// profiled step in the tile's profile plan, and the output bindings that read the samples back.
// A tile with n profile steps uses n + 1 consecutive u32 slots from the sample base: slot k when
// profile step k begins, slot n after the tile's last program step.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vez_codegen/exchange/physical_exchange_phase.hpp"
#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/package/package_build_error.hpp"
#include "vez_codegen/tile/tile_program.hpp"
#include "vez_exchange/topology.hpp"
#include "vez_package/records.hpp"

namespace vez_codegen::package {

// The words the emitted program writes at its start and at its end.
inline constexpr std::uint32_t profile_start_cycle_address = 0x58004;
inline constexpr std::uint32_t profile_end_cycle_address = 0x58008;

// Sets the sample requests of `program` (the tile's lowered program, one step per work item) and
// describes its profile steps. A logical tile at or above the program's tile count is inactive: it
// runs only the exchanges, repeats and checkpoints of `inactive_profile_work`, one step each. On
// failure the program may carry some requests already and is to be dropped.
std::expected<vez_package::TileProfilePlan, PackageBuildError> instrument_profile(
    const low::LowProgram& low, std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t logical_tile,
    std::uint32_t physical_tile, TileProgram& program, std::uint32_t sample_base);

// How many profile steps an active tile with this work list gets.
std::size_t profile_step_count(const low::LowProgram& low, const low::TileWorkList& work);

// Whether `later` joins the profile step of `earlier`, which directly precedes it.
bool profile_work_can_merge(const low::TileWorkRef& earlier, const low::TileWorkRef& later);

// A step with metadata ("reason", ...) and ("value", ...) when the provenance has a value; index
// unset, no exchange activity.
std::expected<vez_package::ProfileStep, PackageBuildError> profile_description(
    std::size_t first_work_index, std::uint32_t source, const low::WorkProvenance& provenance,
    vez_package::ProfileStepCategory category, std::string_view kind);

// Tile 0's work list without its kernel runs and local copies; empty without work lists.
low::TileWorkList inactive_profile_work(const low::LowProgram& low);

// One u32 at `address` on each of the first `count` logical tiles.
vez_package::Binding cycle_binding(std::string name, std::uint32_t address, std::uint16_t count,
                                   const vez_exchange::Topology& topology);

// "profile.cycles": every profiled tile's sample slots, back to back in physical tile order.
// `tiles` maps each physical tile to its logical tile.
std::expected<vez_package::Binding, PackageBuildError> profile_binding(const low::LowProgram& low,
                                                                       std::span<const std::uint16_t> tiles,
                                                                       std::uint32_t sample_base);

}  // namespace vez_codegen::package
