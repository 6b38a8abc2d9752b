// The tile-memory address of every placed shard, by shard id. Dense: one slot per shard of the
// program, so lookups are an index and iteration is in ascending shard order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vez_codegen/low/shard.hpp"

namespace vez_codegen::place {

class ShardAddresses {
 public:
  ShardAddresses() = default;
  // Room for shards 0 .. shard_count - 1, none placed.
  explicit ShardAddresses(std::size_t shard_count) : slots_(shard_count) {}

  // The address of a placed shard; nothing for an unplaced shard or an id beyond the program.
  std::optional<std::uint32_t> find(low::LowShardId shard) const {
    return shard.value < slots_.size() ? slots_[shard.value] : std::nullopt;
  }
  bool contains(low::LowShardId shard) const { return find(shard).has_value(); }
  // The address of a shard known to be placed.
  std::uint32_t at(low::LowShardId shard) const { return *slots_.at(shard.value); }

  // Places (or moves) a shard, growing the table when the id lies beyond it.
  void set(low::LowShardId shard, std::uint32_t address) {
    if (shard.value >= slots_.size()) slots_.resize(std::size_t{shard.value} + 1);
    slots_[shard.value] = address;
  }

  // The number of placed shards.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The placed shards with their addresses, in ascending shard order.
  std::vector<std::pair<low::LowShardId, std::uint32_t>> entries() const;

  friend bool operator==(const ShardAddresses& a, const ShardAddresses& b) { return a.entries() == b.entries(); }

 private:
  std::vector<std::optional<std::uint32_t>> slots_;
};

// The debug form of an ordered map: {LowShardId(0): 360160, ...}.
void debug_fmt(std::string& out, const ShardAddresses& addresses);

}  // namespace vez_codegen::place
