/*
 * Turns the calling supervisor's registers into the host wait that keeps run_tiles from picking
 * the tile.
 */
#include "sim/card/runtime/host_routines.hpp"

namespace vez_sim {

void begin_host_phases(Tile& tile, bool idle, const std::array<std::uint32_t, 16>& registers, std::uint32_t staging) {
  // Leaves host_wait as it was, so zero phases do not park the tile.
  if (registers[2] == 0) return;
  tile.host_wait = HostWait{.idle = idle,
                            .phases = registers[2],
                            .opened = false,
                            .run_table = idle ? 0 : registers[3],
                            .code = idle ? registers[3] : registers[4],
                            .staging = idle ? 0 : staging};
}

}  // namespace vez_sim
