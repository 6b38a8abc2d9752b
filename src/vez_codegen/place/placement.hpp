// Shard placement: a tile-memory address for every shard of the low-level program. Shards of one
// alias group share an address, shards whose lifetimes on their tile do not overlap may share
// memory, and the blocks of a repeat's iterated binding lie at a constant stride.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/memory/tile_memory_map.hpp"
#include "vez_codegen/place/placement_error.hpp"
#include "vez_codegen/place/shard_addresses.hpp"
#include "vez_codegen/place/tile_class_allocation.hpp"

namespace vez_codegen::place {

using memory::AddressRange;

// Memory-element sizes of the two classes.
inline constexpr std::uint32_t standard_granule = 0x4000;
inline constexpr std::uint32_t interleaved_granule = 0x8000;

constexpr std::uint32_t granule(mid::MemoryClass memory_class) {
  return memory_class == mid::MemoryClass::Vez21Interleaved ? interleaved_granule : standard_granule;
}

struct Placement {
  ShardAddresses addresses;
  // Per tile (index = tile): the standard-class memory, free top of the interleaved window
  // included, that no standard allocation of the tile used at any time, in address order.
  std::vector<std::vector<AddressRange>> free_standard_ranges;
  friend bool operator==(const Placement&, const Placement&) = default;
};

void debug_fmt(std::string& out, const Placement& placement);

// `standard_ranges`: sorted, non-overlapping, nonempty ranges inside [0x586E0, 0x80000) (the free
// standard data window of the tile memory plan). Tiles are placed on `workers` threads; the result
// does not depend on the count.
std::expected<Placement, PlacementError> place_with_standard_ranges(const low::LowProgram& program,
                                                                    std::span<const AddressRange> standard_ranges,
                                                                    std::size_t workers,
                                                                    std::optional<AllocationFailure>* failure = nullptr);
// On one worker per hardware thread. A request that does not fit raises the "tile allocation
// does not fit" ERROR event; with `failure` given, its fields go there instead, for a caller that
// may recover and raise the event at the level it judges.
std::expected<Placement, PlacementError> place_with_standard_ranges(const low::LowProgram& program,
                                                                    std::span<const AddressRange> standard_ranges,
                                                                    std::optional<AllocationFailure>* failure = nullptr);

}  // namespace vez_codegen::place
