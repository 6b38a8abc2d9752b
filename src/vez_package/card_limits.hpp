// What one card can hold. A package describes tiles, tile memory and host pages of one card, so
// these bound every size and count a package file may claim before anything is allocated for it.
#pragma once

#include <cstdint>

#include "vez_base/bounded_file.hpp"
#include "vez_exchange/topology.hpp"
#include "vez_package/records.hpp"

namespace vez_package {

inline constexpr std::uint64_t card_tile_count = vez_exchange::k600_tile_count;
// The memory windows of every tile of the card.
inline constexpr std::uint64_t card_tile_memory_bytes = card_tile_count * tile_memory_size;

// A package file holds at most an image of every tile and metadata (bindings, host exchange,
// debug map, profile plans) that never outweighs the images.
inline constexpr vez_base::FileKind package_file_kind{"package", 2 * card_tile_memory_bytes};

// Host pages stage what moves between the host and tile memory, so together they never need more
// than the card's tile memory. They are counted as a session lays them out, every page starting
// at a multiple of the smallest system page.
inline constexpr std::uint64_t host_exchange_bytes_limit = card_tile_memory_bytes;
inline constexpr std::uint64_t smallest_system_page = 4096;

}  // namespace vez_package
