// A check of a placement against the program it places, for tests: no two shards on one tile
// whose storage overlaps may be live at one step unless they share storage by design. Shared
// storage is worked out here again from the shard origins and repeat bindings, apart from
// placement's own grouping. Included by tests only.
#pragma once

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "vez_base/format.hpp"
#include "vez_codegen/place/placement.hpp"
#include "vez_codegen/place/placement_analysis.hpp"
#include "vez_codegen/storage/view_spans.hpp"

namespace vez_codegen::place::testing {

// The first offending pair as text, or "" when there is none.
inline std::string live_overlaps(const low::LowProgram& program, const Placement& placement) {
  const std::size_t count = program.shards.size();
  std::vector<std::uint32_t> parent(count);
  std::iota(parent.begin(), parent.end(), 0u);
  const auto root = [&](std::uint32_t s) {
    while (parent[s] != s) s = parent[s] = parent[parent[s]];
    return s;
  };
  const auto join = [&](low::LowShardId a, low::LowShardId b) {
    if (a.value < count && b.value < count) parent[root(a.value)] = root(b.value);
  };
  for (const low::LowShard& shard : program.shards) {
    if (shard.origin.shares_storage()) join(shard.id, low::LowShardId{shard.origin.payload()});
  }
  for (const low::RepeatRun& run : program.repeat_runs) {
    for (const auto& b : run.carried) {
      join(b.input, b.argument);
      join(b.input, b.yield);
      join(b.input, b.result);
    }
    for (const auto& b : run.invariants) join(b.input, b.argument);
    for (const auto& b : run.iterated) {
      if (!b.sources.empty()) join(b.sources[0], b.argument);
    }
  }

  // Group lifetimes: the union over the members.
  const std::vector<Lifetime> lifetimes = shard_lifetimes(program, 1);
  std::vector<Lifetime> group(count);
  for (std::uint32_t s = 0; s < count; ++s) {
    if (!lifetimes[s].touched) continue;
    group[root(s)].touch(lifetimes[s].first);
    group[root(s)].touch(lifetimes[s].last);
  }

  struct Placed {
    std::uint16_t tile;
    std::uint32_t start, end, shard;
  };
  std::vector<Placed> placed;
  for (const auto& [shard, address] : placement.addresses.entries()) {
    const low::LowShard& s = program.shards[shard.value];
    const std::uint32_t bytes = storage::storage_bytes(s).value_or(0);
    if (bytes == 0) continue;
    placed.push_back(Placed{s.tile, address, address + bytes, shard.value});
  }
  std::sort(placed.begin(), placed.end(),
            [](const Placed& a, const Placed& b) { return std::tie(a.tile, a.start) < std::tie(b.tile, b.start); });
  for (std::size_t i = 0; i < placed.size(); ++i) {
    for (std::size_t j = i + 1; j < placed.size() && placed[j].tile == placed[i].tile; ++j) {
      const Placed& a = placed[i];
      const Placed& b = placed[j];
      if (b.start >= a.end) break;  // sorted by start: no later shard reaches into a
      const std::uint32_t ra = root(a.shard), rb = root(b.shard);
      if (ra == rb) continue;
      const Lifetime& la = group[ra];
      const Lifetime& lb = group[rb];
      if (la.touched && lb.touched && la.first <= lb.last && lb.first <= la.last) {
        return vez_base::format("tile {}: shards {} [0x{:x}, 0x{:x}) live {}..{} and {} [0x{:x}, 0x{:x}) live {}..{}",
                                a.tile, a.shard, a.start, a.end, la.first, la.last, b.shard, b.start, b.end, lb.first,
                                lb.last);
      }
    }
  }
  return "";
}

}  // namespace vez_codegen::place::testing
