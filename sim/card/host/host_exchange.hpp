// The host exchange engine: what a tile's host phase does when the host acknowledges it on 0x3030.
//
// A phase's first acknowledgement moves its chunk. The data words of the run-table entry {copy
// destination, (data words << 24) | (no request << 23) | staged words, data address} hold the
// target descriptors (after the two request-mask words when bit 23 is clear), two words each:
//   host to tile: header 0xEC (wide) or 0xCC, staging offset / 32 in bits 0 to 8; control with
//                 the host offset >> 6 (wide) or >> 2 in bits 4 to 30 and the count in bits 0 to
//                 3 (64-byte units, 0 meaning 16, when wide; words otherwise);
//   tile to host: header 0xA0 (wide) or 0x80 with the same control; chunk i's tile address is in
//                 the send word right behind the send of its descriptor (at 0x50008 + 8 · i) in
//                 the host operation's code, after its transfer prologue 0x438080A6.
// Host-to-tile chunks land in the staging area and the staged words then go to the copy
// destination. A phase with neither kind of descriptor (an exchange request only) moves nothing.
// The host exchange space is the attached host buffers back to back in attach order.
#pragma once

#include <expected>

#include "sim/card/host/host_buffers.hpp"
#include "sim/card/tile/tile.hpp"

namespace vez_sim {

inline constexpr std::uint32_t host_staging_address = 0x50180;

// Moves the chunk of the tile's current host phase; a fault names what the descriptors got wrong.
std::expected<void, TileFault> move_host_chunk(Tile& tile, const HostBuffers& host);

}  // namespace vez_sim
