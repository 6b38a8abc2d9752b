// The tile-side half of the host exchange: for every phase of the host calls, whether a tile takes
// part and the host operation it runs (receive a chunk, send a chunk, issue the exchange request for
// its group of tiles, or both), with the code in the tile's host-program area and the data words
// and run-table entries in its free data memory.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vez_codegen/emit/host_program.hpp"
#include "vez_codegen/host/host_plan.hpp"
#include "vez_codegen/package/package_build_error.hpp"
#include "vez_package/records.hpp"

namespace vez_codegen::host {

// Every inactive phase points at this program, placed first in every tile's host-program area.
inline constexpr std::uint32_t idle_program[] = {0x40C00001, 0x41800001, 0x43A00000};

struct TileHostPlan {
  std::vector<HostPhase> phases;  // one per phase
  std::vector<vez_package::Segment> segments;
  std::uint32_t code_end = 0;  // behind the tile's last code byte
};

// `phases` are the weight, input and output phases of the plan, in that order; `data_ranges` the
// tile's free data memory (copied, not changed).
std::expected<TileHostPlan, package::PackageBuildError> plan_tile(std::uint16_t tile, std::span<const Phase> phases,
                                                                  std::uint32_t code_base,
                                                                  std::span<const DataRange> data_ranges);

}  // namespace vez_codegen::host
