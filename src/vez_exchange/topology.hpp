// The card's tile topology.
#pragma once

#include <cstdint>

namespace vez_exchange {

// Tiles of the K600 card: the length of its logical-to-physical tile table.
inline constexpr std::uint16_t k600_tile_count = 1472;

}  // namespace vez_exchange
