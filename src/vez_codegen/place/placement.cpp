/*
 * Gives the shards of a low-level program their addresses, tile by tile. Shards that must share
 * storage are first joined into sets, which become groups with combined requirements and
 * lifetimes. Each tile is then placed independently and in parallel: interleaved memory first,
 * then standard memory in the supplied ranges plus whatever the interleaved pass left above its
 * top. The per-tile results are finally gathered in tile order into one placement, or the first
 * failing tile's error is returned.
 */
#include "vez_codegen/place/placement.hpp"

#include <algorithm>
#include <optional>

#include "vez_base/debug.hpp"
#include "vez_base/checked.hpp"
#include "vez_base/format.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/place/tile_class_allocation.hpp"

namespace vez_codegen::place {

namespace {

using memory::interleaved_start;
using memory::standard_data_start;
using memory::tile_memory_end;

// Why the ranges leave placement nothing usable, or nothing when they are sound.
std::optional<std::string> unusable_standard_ranges(std::span<const AddressRange> ranges) {
  if (ranges.empty()) {
    return "the list of standard ranges is empty (the package's support areas may fill the standard window)";
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto [start, end] = ranges[i];
    const auto range = [&] { return vez_base::format("standard range 0x{:x}..0x{:x}", start, end); };
    if (start >= end) return range() + " is empty";
    if (start < standard_data_start) {
      return vez_base::format("{} starts below the standard window at 0x{:x}", range(), standard_data_start);
    }
    if (end > interleaved_start) {
      return vez_base::format("{} ends above the standard window at 0x{:x}", range(), interleaved_start);
    }
    // Comparing neighbours is enough to prove the list sorted and disjoint, since each range is
    // already known not to be empty. A range listed after a higher one is refused here too, while
    // ranges that merely touch pass.
    if (i > 0 && ranges[i - 1].second > start) {
      return vez_base::format("{} overlaps the range before it, 0x{:x}..0x{:x}", range(), ranges[i - 1].first,
                              ranges[i - 1].second);
    }
  }
  return std::nullopt;
}

// The shards of a failed request and the shards live beside it, for the error's text.
std::string failed_tensors(const low::LowProgram& program, const AliasGroups& groups,
                           const AllocationFailure& failure,
                           std::span<const std::pair<std::uint32_t, std::uint32_t>> addresses) {
  const auto describe = [&](std::uint32_t shard) {
    const mid::TensorType& tensor = program.shards[shard].tensor;
    return vez_base::format("shard {} of {:?} {:?}", shard, tensor.format.precision, tensor.shape.dimensions);
  };
  std::string text = vez_base::format("{} asked for", failure.request.bytes);
  for (const auto& [root, offset] : failure.request.members) {
    text += vez_base::format(" {};", describe(groups.first_member(groups.of_root(root))));
  }
  text += " live:";
  std::size_t listed = 0;
  for (const ActiveAllocation& active : failure.active) {
    // The latest shard at the address is the live one: earlier ones there have ended.
    const auto placed = std::find_if(addresses.rbegin(), addresses.rend(), [&](const auto& entry) {
      return entry.second == active.start &&
             program.shards[entry.first].tensor.format.layout.memory_class == failure.class_;
    });
    text += vez_base::format(" {} bytes at 0x{:x}", active.bytes, active.start);
    if (placed != addresses.rend()) text += vez_base::format(" ({})", describe(placed->first));
    text += ",";
    // At most eight live blocks are spelled out. With nine, the ninth is replaced by "and 1 more";
    // with exactly eight, the loop simply ends.
    if (++listed == 8 && failure.active.size() > 8) {
      text += vez_base::format(" and {} more,", failure.active.size() - 8);
      break;
    }
  }
  if (failure.active.empty()) text += " nothing,";
  // Every path above leaves a trailing comma, including the one for an empty list, so exactly one
  // character has to go.
  text.pop_back();
  return text;
}

// Joins each shard that shares storage with its payload shard. Chains of sharing end up in one
// set, because the sets are transitive. The payload index is tested before it is used to read the
// shard table, and sharing across tiles is refused since one address cannot serve two tiles.
std::expected<void, PlacementError> join_storage_aliases(const low::LowProgram& program, DisjointSets& sets) {
  const std::size_t count = program.shards.size();
  for (std::size_t s = 0; s < count; ++s) {
    const low::ShardOrigin origin = program.shards[s].origin;
    if (!origin.shares_storage()) continue;
    const std::uint32_t payload = origin.payload();
    if (payload >= count) return std::unexpected(PlacementError::InvalidAlias{payload});
    if (program.shards[payload].tile != program.shards[s].tile) {
      return std::unexpected(PlacementError::IncompatibleAlias{});
    }
    sets.attach(static_cast<std::uint32_t>(s), payload);
  }
  return {};
}

// Groups in ascending root order, members ascending; requirements and lifetimes are the unions
// of their members'.
std::expected<AliasGroups, PlacementError> alias_groups(const low::LowProgram& program, DisjointSets& sets,
                                                        const std::vector<Requirement>& requirements,
                                                        const std::vector<Lifetime>& lifetimes) {
  const std::size_t count = program.shards.size();
  AliasGroups result;
  result.roots.resize(count);
  result.group_of.assign(count, 0);
  std::vector<std::uint32_t> sizes(count, 0);
  for (std::size_t s = 0; s < count; ++s) {
    result.roots[s] = sets.find(static_cast<std::uint32_t>(s));
    ++sizes[result.roots[s]];
  }
  // Members of all groups lie in one flat list, so each group needs its start offset before any
  // member is written. With roots {0, 1, 0} the sizes are 2 and 1, the groups begin at 0 and 2,
  // and the filled list is {0, 2, 1}.
  std::uint32_t begin = 0;
  for (std::size_t r = 0; r < count; ++r) {
    if (sizes[r] == 0) continue;
    result.group_of[r] = static_cast<std::uint32_t>(result.groups.size());
    result.groups.push_back(AliasGroup{static_cast<std::uint32_t>(r), begin, 0, {}, std::nullopt});
    begin += sizes[r];
  }
  result.member_list.resize(count);
  for (std::size_t s = 0; s < count; ++s) {
    // Until this loop runs, only the entries at root indices hold group numbers. Overwriting the
    // table in place works because a root receives the number it already had, and entries of other
    // shards are never read as roots.
    const std::uint32_t g = result.group_of[result.roots[s]];
    AliasGroup& group = result.groups[g];
    result.group_of[s] = g;
    // Every later member is compared with the first, so a finished group has one tile and one
    // memory class. This covers all joined sets, including those changed by the repeat
    // constraints, and later steps read the tile from the first member alone.
    if (group.member_count > 0) {
      const low::LowShard& first = program.shards[result.first_member(group)];
      const low::LowShard& shard = program.shards[s];
      if (shard.tile != first.tile ||
          shard.tensor.format.layout.memory_class != first.tensor.format.layout.memory_class) {
        return std::unexpected(PlacementError::IncompatibleAlias{});
      }
    }
    result.member_list[group.member_begin + group.member_count++] = static_cast<std::uint32_t>(s);
    Requirement& r = group.requirement;
    r.alignment = std::max(r.alignment, requirements[s].alignment);
    r.access_tail_bytes = std::max(r.access_tail_bytes, requirements[s].access_tail_bytes);
    r.distinct_elements = r.distinct_elements || requirements[s].distinct_elements;
    // An untouched shard adds its requirements but does not stretch the lifetime. A group in which
    // no member is touched keeps an empty lifetime.
    if (lifetimes[s].touched) {
      if (!group.lifetime) {
        group.lifetime = lifetimes[s];
      } else {
        group.lifetime->first = std::min(group.lifetime->first, lifetimes[s].first);
        group.lifetime->last = std::max(group.lifetime->last, lifetimes[s].last);
      }
    }
  }
  return result;
}

// The parts of `ranges` that no range of `used` covers, in address order.
std::vector<AddressRange> uncovered(const std::vector<AddressRange>& ranges, std::vector<AddressRange> used) {
  // Memory may have been handed out several times, so the used ranges can repeat or overlap.
  // Merging them first lets the sweep below move its cursor forward only.
  std::sort(used.begin(), used.end());
  std::vector<AddressRange> merged;
  for (const AddressRange& range : used) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  std::vector<AddressRange> result;
  for (const auto& [start, end] : ranges) {
    std::uint32_t cursor = start;
    for (const AddressRange& taken : merged) {
      // For a range 0x50000..0x60000 with 0x52000..0x54000 used, the first gap 0x50000..0x52000 is
      // recorded, the cursor moves to 0x54000, and the rest is added after the loop. An empty
      // range yields nothing.
      if (taken.second <= cursor || taken.first >= end) continue;
      if (taken.first > cursor) result.emplace_back(cursor, taken.first);
      cursor = std::max(cursor, taken.second);
      if (cursor >= end) break;
    }
    if (cursor < end) result.emplace_back(cursor, end);
  }
  return result;
}

// The outcome of one tile, kept apart from the others so that tiles can be placed concurrently.
// When the error is set, the addresses found so far are used only for the error's text.
struct TilePlacement {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> addresses;  // (shard, address), in order assigned
  std::vector<AddressRange> free_standard;
  std::optional<PlacementError> error;
  std::optional<AllocationFailure> failure;  // when the error is a request that did not fit
};

// Runs the two memory classes in a fixed order, because the standard pass can only be given the
// upper memory once the interleaved top is known. Both passes append to the same address list,
// which also lets a failure report name shards placed earlier.
TilePlacement place_tile(const low::LowProgram& program, std::uint16_t tile,
                         std::span<const AddressRange> standard_ranges,
                         std::span<const IteratedGroup* const> iterated, const AliasGroups& groups,
                         std::span<const std::uint32_t> tile_groups) {
  TilePlacement result;
  const auto fail = [&](PlacementError error) {
    // Moves the result out, so a caller has to return at once and must not touch the result
    // afterwards.
    result.error = std::move(error);
    return std::move(result);
  };

  std::vector<std::uint32_t> iterated_roots;
  for (const IteratedGroup* group : iterated) {
    for (const low::LowShardId source : group->sources) iterated_roots.push_back(groups.roots[source.value]);
  }
  std::sort(iterated_roots.begin(), iterated_roots.end());
  // After sorting, equal roots are neighbours. A storage group named by two sources, whether in
  // one iterated group or in two, is refused.
  if (std::adjacent_find(iterated_roots.begin(), iterated_roots.end()) != iterated_roots.end()) {
    return fail(PlacementError::IteratedOverlap{});
  }
  AllocationFailure failure;
  const auto pass = [&](mid::MemoryClass memory_class, Arena& arena) {
    return allocate_tile_class(program, tile, memory_class, iterated, iterated_roots, groups, tile_groups, arena,
                               result.addresses, &failure);
  };
  const auto fail_pass = [&](PlacementError error) {
    // The text reads both the failure record and the addresses, so it has to be built before
    // either is moved away. Errors other than running out of memory pass through without a failure
    // record.
    if (auto* short_of = std::get_if<PlacementError::OutOfMemory>(&error)) {
      short_of->tensors = failed_tensors(program, groups, failure, result.addresses);
      result.failure = std::move(failure);
    }
    return fail(std::move(error));
  };

  // First fit takes the lowest start available, which holds down the top and so leaves more memory
  // above it for the standard pass.
  Arena interleaved({{interleaved_start, tile_memory_end}}, true);
  if (auto placed = pass(mid::MemoryClass::Vez21Interleaved, interleaved); !placed) return fail_pass(placed.error());

  const std::uint32_t top = interleaved.top();
  // The round-up that follows is dereferenced without a test, so a top close to 2^32 has to be
  // turned away first.
  if (top > 0xFFFF8000u) return fail(PlacementError::Overflow{});
  const std::uint32_t rounded_top = *vez_base::checked_round_up(top, interleaved_granule);
  // Rounding alone can pass the end of memory. The size reported is the extent from the window's
  // start to the unrounded top, gaps included.
  if (rounded_top > tile_memory_end) {
    return fail(PlacementError::OutOfMemory{tile, mid::MemoryClass::Vez21Interleaved, top - interleaved_start, {}});
  }

  std::vector<AddressRange> ranges(standard_ranges.begin(), standard_ranges.end());
  // The supplied ranges end at or below the interleaved start, so this one cannot overlap them. If
  // nothing was interleaved, the top is still that start and the window is open to standard data
  // from there, after rounding.
  ranges.emplace_back(rounded_top, tile_memory_end);  // empty when the interleaved window is full
  Arena standard(ranges, false);
  if (auto placed = pass(mid::MemoryClass::Vez21Standard, standard); !placed) return fail_pass(placed.error());

  // Computed from every range ever used and not from the arena's free list, which also holds
  // memory released partway through. What is reported was therefore occupied at no step.
  result.free_standard = uncovered(standard.ranges(), standard.used());
  return result;
}

}  // namespace

void debug_fmt(std::string& out, const Placement& placement) {
  vez_base::debug_record(out, "Placement", "addresses", placement.addresses, "free_standard_ranges",
                         placement.free_standard_ranges);
}

// Validation, joining and grouping happen before any tile is placed, so their errors carry no
// allocation failure. The failure pointer may be null, in which case the details of a request that
// did not fit are logged instead.
std::expected<Placement, PlacementError> place_with_standard_ranges(const low::LowProgram& program,
                                                                    std::span<const AddressRange> standard_ranges,
                                                                    std::size_t workers,
                                                                    std::optional<AllocationFailure>* failure) {
  if (auto reason = unusable_standard_ranges(standard_ranges)) {
    return std::unexpected(PlacementError::UnusableStandardRanges{std::move(*reason)});
  }

  // Both the storage aliases and the repeat constraints work on these sets, so grouping has to
  // wait until all work lists have been collected.
  DisjointSets sets(program.shards.size());
  if (auto joined = join_storage_aliases(program, sets); !joined) return std::unexpected(joined.error());
  std::vector<IteratedGroup> iterated;
  for (const low::TileWorkList& list : program.tile_work) {
    if (auto collected = collect_repeat_constraints(program, list, sets, iterated); !collected) {
      return std::unexpected(collected.error());
    }
  }

  const std::vector<Requirement> requirements = shard_requirements(program, workers);
  const std::vector<Lifetime> lifetimes = shard_lifetimes(program, workers);
  auto groups = alias_groups(program, sets, requirements, lifetimes);
  if (!groups) return std::unexpected(groups.error());

  // What each tile places: its iterated bindings in collection order, and the groups whose first
  // member lies on it, in ascending root order.
  std::vector<std::vector<const IteratedGroup*>> tile_iterated(program.tile_count);
  // The tile lists point into the collected vector, so it must not grow from here on.
  for (const IteratedGroup& group : iterated) {
    if (group.tile < tile_iterated.size()) tile_iterated[group.tile].push_back(&group);
  }
  std::vector<std::vector<std::uint32_t>> tile_groups(program.tile_count);
  for (std::size_t g = 0; g < groups->groups.size(); ++g) {
    // The first member speaks for the whole group, since grouping has already refused members on
    // different tiles.
    const std::uint16_t tile = program.shards[groups->first_member(groups->groups[g])].tile;
    if (tile < tile_groups.size()) tile_groups[tile].push_back(static_cast<std::uint32_t>(g));
  }

  // Sized in advance so that each parallel call writes only its own slot; the program and the
  // groups are shared read-only.
  std::vector<TilePlacement> tiles(program.tile_count);
  vez_base::parallel_indices(program.tile_count, workers, [&](std::size_t, std::size_t t) {
    tiles[t] = place_tile(program, static_cast<std::uint16_t>(t), standard_ranges, tile_iterated[t], *groups,
                          tile_groups[t]);
  });

  Placement placement;
  placement.addresses = ShardAddresses(program.shards.size());
  placement.free_standard_ranges.reserve(program.tile_count);
  for (TilePlacement& tile : tiles) {
    // Results are examined in tile order after all work has finished, so with several failing
    // tiles the lowest one is reported, whichever worker finished first.
    if (tile.error) {
      if (tile.failure && failure) {
        *failure = std::move(tile.failure);
      } else if (tile.failure) {
        log_allocation_failure(*tile.failure);
      }
      return std::unexpected(std::move(*tile.error));
    }
    for (const auto& [shard, address] : tile.addresses) placement.addresses.set(low::LowShardId{shard}, address);
    placement.free_standard_ranges.push_back(std::move(tile.free_standard));
  }
  return placement;
}

// Chooses the worker count from the number of tiles and leaves the rest to the overload above.
std::expected<Placement, PlacementError> place_with_standard_ranges(const low::LowProgram& program,
                                                                    std::span<const AddressRange> standard_ranges,
                                                                    std::optional<AllocationFailure>* failure) {
  return place_with_standard_ranges(program, standard_ranges, vez_base::worker_count(program.tile_count), failure);
}

}  // namespace vez_codegen::place
