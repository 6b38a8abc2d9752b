/*
 * Scans the slot table to count, list and print the placed shards, skipping empty slots. Printing
 * goes through the list, so it shares its ascending id order.
 */
#include "vez_codegen/place/shard_addresses.hpp"

#include <algorithm>

#include "vez_base/debug.hpp"

namespace vez_codegen::place {

// Counts filled slots on each call, so the cost follows the table's length: after set() on id 7 in
// a default table there are 8 slots and the result is 1.
std::size_t ShardAddresses::size() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& slot) { return slot.has_value(); }));
}

std::vector<std::pair<low::LowShardId, std::uint32_t>> ShardAddresses::entries() const {
  std::vector<std::pair<low::LowShardId, std::uint32_t>> result;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i]) result.emplace_back(low::LowShardId{static_cast<std::uint32_t>(i)}, *slots_[i]);
  }
  return result;
}

void debug_fmt(std::string& out, const ShardAddresses& addresses) {
  out += '{';
  bool first = true;
  for (const auto& [shard, address] : addresses.entries()) {
    if (!first) out += ", ";
    first = false;
    vez_base::write_debug(out, shard);
    out += ": ";
    vez_base::write_debug(out, address);
  }
  out += '}';
}

}  // namespace vez_codegen::place
