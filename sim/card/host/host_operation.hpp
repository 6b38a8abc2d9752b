// The host operation a tile runs in one host phase, read from its words in tile memory the way the
// tile's host interface takes them: the framing around a target program, an exchange request, or
// both; the target program's descriptor selections, continuations and sends; and the transfer
// descriptors they select (which must be in place at their addresses when the operation is read).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "sim/card/tile/tile.hpp"

namespace vez_sim {

inline constexpr std::uint32_t host_return_word = 0x43A00000;

enum class HostDirection : std::uint8_t { to_tile, to_host };

// One chunk between the host exchange space (a byte offset, page 0 first) and tile memory.
struct HostMove {
  HostDirection direction = HostDirection::to_tile;
  std::uint32_t tile_address = 0;
  std::uint32_t host_address = 0;
  std::uint32_t bytes = 0;

  friend bool operator==(const HostMove&, const HostMove&) = default;
};

struct HostOperation {
  std::optional<std::uint32_t> request_masks;  // address of the two target-mask words
  std::vector<HostMove> moves;                 // in program order
  std::uint64_t cycles = 0;                    // words issued plus the delays they wait
};

// Reads the operation at `code` that tile `tile_id` runs. A malformed operation is a fault of the
// tile at `code`.
std::expected<HostOperation, TileFault> read_host_operation(Tile& tile, std::uint16_t tile_id, std::uint32_t code);

// The tiles an exchange request of `requester` names with its two mask words.
std::vector<std::uint16_t> requested_tiles(std::uint16_t requester, std::uint32_t first_mask, std::uint32_t second_mask);

}  // namespace vez_sim
