// Where a stress run stopped: a tile whose supervisor sits inside an exchange row is stuck in
// that row's case (a word that never arrived, say), so the report names those tiles and lists
// every transfer of their cases.
#include <cstddef>
#include <set>
#include <tuple>

#include "tovarin/exchange_stress/stress_package.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_exchange/topology.hpp"

namespace tovarin::exchange_stress {

std::string StressPackage::failure_context(const vez_driver::Device& device) const {
  using Record = std::tuple<std::uint16_t, std::uint16_t, std::size_t, std::uint32_t>;
  using Listed = std::tuple<std::uint32_t, std::uint16_t, std::vector<std::uint16_t>, std::uint32_t, std::uint32_t,
                            std::vector<std::uint32_t>>;
  const auto topology = vez_exchange::Topology::k600();
  std::vector<Record> stopped;
  std::set<std::size_t> stopped_rows;
  for (std::uint16_t slot = 0; slot < stress_tile_count && slot < topology.tile_count(); ++slot) {
    const std::uint16_t tile = topology.table()[slot];
    auto pc = device.read_tile_program_counter(tile, 0);
    if (!pc) continue;  // an unreadable counter says nothing about where the tile is
    for (std::size_t row = 0; row < rows.size(); ++row) {
      if (rows[row].start <= *pc && *pc < rows[row].end) {
        stopped.emplace_back(slot, tile, row, *pc);
        stopped_rows.insert(row);
        break;
      }
    }
  }
  std::vector<Listed> listed;
  for (const Transfer& t : transfers) {
    if (stopped_rows.contains(t.row)) {
      listed.emplace_back(t.row, t.sender, t.receivers, t.words, t.source_address, t.destination_addresses);
    }
  }
  return vez_base::format("random exchange failure; stoppedRows={:?}; transfers={:?}", stopped, listed);
}

}  // namespace tovarin::exchange_stress
