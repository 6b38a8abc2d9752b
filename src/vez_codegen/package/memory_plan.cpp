/*
 * Hands out tile memory from one shared map and turns the map's errors into package build errors.
 * Fixed areas have to be reserved before anything is allocated, because an allocation can only
 * avoid what the map already holds. Each support area is then a request with its own window,
 * alignment and padding, and the tensor ranges are read last, from what is still free.
 */
#include "vez_codegen/package/memory_plan.hpp"

#include <algorithm>

namespace vez_codegen::package {
namespace {

// Returns only the payload start; the payload end and any padding behind it stay recorded in the
// map.
std::expected<std::uint32_t, PackageBuildError> allocate(memory::TileMemoryMap& map,
                                                         const memory::MemoryRequest& request) {
  auto allocation = map.allocate(request);
  if (!allocation) return std::unexpected(PackageBuildError(allocation.error()));
  return allocation->start;
}

}  // namespace

// Stops at the first overlap and undoes nothing: if the runtime state fails, the aperture remains
// reserved.
std::expected<void, PackageBuildError> reserve_fixed_areas(memory::TileMemoryMap& map) {
  if (auto aperture = map.reserve("host exchange aperture", host_aperture_start, runtime_state_start); !aperture) {
    return std::unexpected(PackageBuildError(aperture.error()));
  }
  if (auto state = map.reserve("runtime state", runtime_state_start, runtime_state_end); !state) {
    return std::unexpected(PackageBuildError(state.error()));
  }
  return {};
}

std::expected<std::uint32_t, PackageBuildError> allocate_profile_samples(memory::TileMemoryMap& map,
                                                                         std::uint32_t bytes) {
  return allocate(map, {"cycle profile samples", memory::standard_data_start, executable_end, bytes, 4, 4, 0});
}

// The start needs only 4-byte alignment, but the end is padded and then rounded up. For 100 bytes
// at 0x5F000 the rows end at 0x5F064, the padding reaches 0x5F0A4, and the reservation runs to
// 0x60000.
std::expected<std::uint32_t, PackageBuildError> allocate_exchange_tables(memory::TileMemoryMap& map,
                                                                         std::uint32_t bytes) {
  return allocate(map, {"exchange row tables", memory::standard_data_start, executable_end, bytes, 4,
                        support_area_granule, exchange_table_padding});
}

// The window opens at the end of the link rather than at the standard data, so small programs can
// use the gap below the aperture.
std::expected<std::uint32_t, PackageBuildError> allocate_host_programs(memory::TileMemoryMap& map,
                                                                       std::uint32_t linked_end, std::uint32_t bytes) {
  return allocate(map, {"host programs", linked_end, executable_end, bytes, 8, 8, 0});
}

std::expected<std::uint32_t, PackageBuildError> allocate_tile_code(memory::TileMemoryMap& map, std::uint32_t minimum,
                                                                   std::uint32_t bytes) {
  return allocate(map, {"generated tile programs", minimum, executable_end, bytes, 4, support_area_granule, 0});
}

std::expected<std::uint32_t, PackageBuildError> next_free_for(const memory::TileMemoryMap& map, std::uint32_t minimum,
                                                              std::uint32_t alignment, const std::string& label) {
  auto address = map.next_free(minimum, memory::tile_memory_start, executable_end, alignment, label);
  if (!address) return std::unexpected(PackageBuildError(address.error()));
  return *address;
}

std::vector<memory::AddressRange> standard_tensor_ranges(const memory::TileMemoryMap& map) {
  return map.free_ranges(memory::standard_data_start, executable_end);
}

// Everything not free counts, padding and the runtime state's tail included: with only the fixed
// areas reserved, 0x5C000 - 0x586E0 = 0x3920 bytes are taken.
std::uint64_t standard_window_taken(const memory::TileMemoryMap& map) {
  std::uint64_t free = 0;
  for (const auto& [start, end] : standard_tensor_ranges(map)) free += end - start;
  return (executable_end - memory::standard_data_start) - free;
}

std::vector<memory::AddressRange> loadable_ranges(std::vector<memory::AddressRange> ranges) {
  std::vector<memory::AddressRange> kept;
  kept.reserve(ranges.size());
  for (auto [start, end] : ranges) {
    end = std::min(end, loader_image_end);
    // A range starting at or above the limit now has an end no greater than its start, so this one
    // test drops it.
    if (start < end) kept.emplace_back(start, end);
  }
  return kept;
}

}  // namespace vez_codegen::package
