/*
 * Builds the K600 tile table at compile time and constructs Topology values from it or from a
 * caller's table. The built-in table is proven a permutation during compilation, so k600() wraps
 * it directly, while new_() checks its input at run time.
 */
#include "vez_exchange/topology.hpp"

#include <array>

#include "vez_base/debug.hpp"

namespace vez_exchange {

namespace {

// Rows snake: every other group of 46 logical tiles walks the rows backwards, with bit 0 of the
// id telling the groups apart and bit 1 alternating inside a group.
constexpr std::array<std::uint16_t, k600_tile_count> make_k600_table() {
  std::array<std::uint16_t, k600_tile_count> table{};
  for (std::uint32_t i = 0; i < k600_tile_count; ++i) {
    std::uint32_t q = i / 46;
    std::uint32_t r = (i / 2) % 23;
    std::uint32_t row = q % 2 == 0 ? r : 22 - r;
    // Tile 47 has q = 1 and r = 0, so row 22 and id 64 * 22 + 0 + 2 + 1 = 1411.
    table[i] = static_cast<std::uint16_t>(64 * row + 4 * (i / 92) + 2 * (i % 2) + q % 2);
  }
  return table;
}

constexpr std::array<std::uint16_t, k600_tile_count> k600_table = make_k600_table();

constexpr bool is_permutation_of_tile_count(const std::array<std::uint16_t, k600_tile_count>& table) {
  std::array<bool, k600_tile_count> seen{};
  for (std::uint16_t id : table) {
    // The range test must come first, since it keeps the index into seen valid.
    if (id >= k600_tile_count || seen[id]) return false;
    seen[id] = true;
  }
  return true;
}
static_assert(is_permutation_of_tile_count(k600_table));

}  // namespace

std::expected<Topology, ExchangeError> Topology::new_(std::vector<std::uint16_t> table) {
  if (table.empty()) return std::unexpected(ExchangeError::ReceiverSet{});
  // One flag for each 16-bit value, so no id can index past the end.
  std::vector<bool> seen(std::size_t{1} << 16);
  for (std::uint16_t id : table) {
    if (seen[id]) return std::unexpected(ExchangeError::ReceiverSet{});
    seen[id] = true;
  }
  return Topology(std::move(table));
}

Topology Topology::k600() { return Topology(std::vector<std::uint16_t>(k600_table.begin(), k600_table.end())); }

void debug_fmt(std::string& out, const Topology& topology) {
  vez_base::debug_record(out, "Topology", "table", topology.table());
}

}  // namespace vez_exchange
