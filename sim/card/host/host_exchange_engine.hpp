// The card's side of the host exchange: every mark the host raises on 0x3030 advances each tile
// that waits in a host phase routine (runtime/host_wait.hpp). A phase's second mark runs its host
// operation: the tile's run-table entry puts the phase's data words in place (request masks at
// 0x50000, transfer descriptors at 0x50008), the operation's exchange requests name the tiles that
// may move data in this phase, its chunks move between tile memory and the attached host pages
// (one space, page 0 first, then the pages of the following ids), and a staged host-to-tile chunk
// is copied on to its destination.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/card/host/host_buffers.hpp"
#include "sim/card/tile/tile.hpp"

namespace vez_sim {

// Whether the card can take a host mark now: every loaded tile that still runs has gone as far as
// it goes, none of them being held at a breakpoint or by the host's stop request (a tile must
// reach its next host phase before the mark that phase takes; a faulted tile never takes part
// again and holds nothing).
bool host_mark_can_be_taken(std::span<const Tile> tiles, std::span<const std::uint16_t> loaded);

// Takes one host mark for the `loaded` tiles (indices into `tiles`); returns the tiles that
// faulted while running their phase.
std::vector<std::uint16_t> take_host_mark(std::span<Tile> tiles, std::span<const std::uint16_t> loaded,
                                          const HostBuffers& buffers);

}  // namespace vez_sim
