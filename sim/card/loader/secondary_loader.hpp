// The card side of the loader's transport: what the secondary bootloader does when the host
// raises the first HSP mark during a load.
//
// The transport buffer (host buffer 0) holds either the execute sentinel (its first 4096 bytes all
// 0xFF) or one batch: 64 descriptors {data offset, frame count} at its start, each naming a run of
// 1024-byte frames {index, physical tile, flags, 0, 992 payload bytes, 16 bytes 0xFF}; frame k of
// a tile carries image bytes k · 992 onward, which belong at 0x4C010 + k · 992, and only the last
// frame has flag bit 27. A descriptor with no frames is an empty slot.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "sim/card/tile/tile.hpp"

namespace vez_sim {

inline constexpr std::uint32_t loader_image_address = 0x4C010;
inline constexpr std::uint32_t loader_frame_bytes = 1024;
inline constexpr std::uint32_t loader_payload_bytes = 992;
inline constexpr std::uint32_t loader_max_frames = 643;
inline constexpr std::uint32_t loader_batch_tiles = 64;
inline constexpr std::uint32_t loader_descriptor_area = 4096;

bool is_execute_sentinel(std::span<const std::uint8_t> transport);

// Writes every framed image of the batch into its tile (a tile's first frame starts it afresh)
// and returns the tiles loaded, in batch order; the error says what breaks the frame protocol,
// in which case the bootloader hangs and nothing after the broken frame is written.
std::expected<std::vector<std::uint16_t>, std::string> take_batch(std::span<const std::uint8_t> transport,
                                                                 std::span<Tile> tiles);

}  // namespace vez_sim
