// The layout every tile of a package shares: fixed areas first, then the builder's support areas in
// a fixed order, then tensor storage in what is left. One map describes every tile.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vez_codegen/memory/tile_memory_map.hpp"
#include "vez_codegen/package/package_build_error.hpp"

namespace vez_codegen::package {

inline constexpr std::uint32_t host_aperture_start = 0x50000;
inline constexpr std::uint32_t runtime_state_start = 0x58000;
inline constexpr std::uint32_t runtime_state_end = 0x5C000;
// Code, exchange rows and standard tensors all end here.
inline constexpr std::uint32_t executable_end = memory::interleaved_start;
// The tile loader streams at most 643 frames of 992 bytes from the jump stub on, so no loaded
// segment may end above this, although tile memory itself goes on to 0xE8000.
inline constexpr std::uint32_t loader_image_end = 0x4C010 + 643 * 992;

// The exchange-row tables and the tile code end on this boundary; the tables keep this much
// padding after their last row.
inline constexpr std::uint32_t support_area_granule = 0x4000;
inline constexpr std::uint32_t exchange_table_padding = 0x40;

// The aperture and the runtime state; made right after the linked image is reserved.
std::expected<void, PackageBuildError> reserve_fixed_areas(memory::TileMemoryMap& map);

// Each returns the allocation's payload start.
std::expected<std::uint32_t, PackageBuildError> allocate_profile_samples(memory::TileMemoryMap& map,
                                                                         std::uint32_t bytes);
std::expected<std::uint32_t, PackageBuildError> allocate_exchange_tables(memory::TileMemoryMap& map,
                                                                         std::uint32_t bytes);
std::expected<std::uint32_t, PackageBuildError> allocate_host_programs(memory::TileMemoryMap& map,
                                                                       std::uint32_t linked_end, std::uint32_t bytes);
std::expected<std::uint32_t, PackageBuildError> allocate_tile_code(memory::TileMemoryMap& map, std::uint32_t minimum,
                                                                   std::uint32_t bytes);

// The bytes of the standard window [0x586E0, 0x80000) that are no longer free.
std::uint64_t standard_window_taken(const memory::TileMemoryMap& map);

// The lowest free address for an area from `minimum` on, without taking anything.
std::expected<std::uint32_t, PackageBuildError> next_free_for(const memory::TileMemoryMap& map, std::uint32_t minimum,
                                                              std::uint32_t alignment, const std::string& label);

// What is left for standard-class tensors.
std::vector<memory::AddressRange> standard_tensor_ranges(const memory::TileMemoryMap& map);

// `ranges` with everything above the loader's limit cut off; ranges left empty are dropped.
std::vector<memory::AddressRange> loadable_ranges(std::vector<memory::AddressRange> ranges);

}  // namespace vez_codegen::package
