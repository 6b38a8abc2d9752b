// Allocation of one tile's alias groups and iterated bindings of one memory class in an arena.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vez_base/log.hpp"
#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/place/arena.hpp"
#include "vez_codegen/place/placement_analysis.hpp"
#include "vez_codegen/place/placement_error.hpp"

namespace vez_codegen::place {

// Groups placed together: every (root, offset) member group starts at the request's start plus
// its offset.
struct AllocationRequest {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> members;
  Lifetime lifetime;
  std::uint32_t bytes = 0;
  std::uint32_t alignment = 0;
  friend bool operator==(const AllocationRequest&, const AllocationRequest&) = default;
};

// The alias groups of the program, ordered by root, with what allocation reads of them.
struct AliasGroup {
  std::uint32_t root = 0;
  std::uint32_t member_begin = 0;  // into AliasGroups::member_list
  std::uint32_t member_count = 0;
  Requirement requirement;
  std::optional<Lifetime> lifetime;  // none when no member was touched
};

struct AliasGroups {
  std::vector<AliasGroup> groups;          // ascending root
  std::vector<std::uint32_t> member_list;  // each group's members, ascending shard index
  std::vector<std::uint32_t> roots;        // per shard: its root
  std::vector<std::uint32_t> group_of;     // per shard: index into `groups`

  const AliasGroup& of_root(std::uint32_t root) const { return groups[group_of[root]]; }
  std::span<const std::uint32_t> members(const AliasGroup& group) const {
    return std::span(member_list).subspan(group.member_begin, group.member_count);
  }
  // The lowest shard index of the group.
  std::uint32_t first_member(const AliasGroup& group) const { return member_list[group.member_begin]; }
};

// The bytes a group reserves: its largest member's storage plus the access tail, rounded up to
// whole granules when its elements must be distinct.
std::expected<std::uint32_t, PlacementError> allocation_bytes(const low::LowProgram& program,
                                                              std::span<const std::uint32_t> members,
                                                              const Requirement& requirement);

// The fields of the failed request, for the ERROR event the caller raises.
struct AllocationFailure {
  std::uint16_t tile = 0;
  mid::MemoryClass class_ = mid::MemoryClass::Vez21Standard;
  AllocationRequest request;
  std::vector<AddressRange> free;        // after the release step
  std::vector<ActiveAllocation> active;  // after the release step
  mid::TensorType tensor_type;           // of the request's first group's first member
};

// Raises the "tile allocation does not fit" event of a failed request: an ERROR, or at `level`
// where the caller recovers from it.
void log_allocation_failure(const AllocationFailure& failure,
                            vez_base::log::Level level = vez_base::log::Level::error);

// Allocates the tile's iterated bindings (`iterated`: those of this tile, in collection order),
// then its plain groups (`tile_groups`: indices of the groups whose first member lies on this
// tile, ascending), of one class, in lifetime order, and appends (shard, address) pairs to
// `addresses` in the order assigned. `iterated_roots` is sorted. A request that fits nowhere
// fills `failure` (when given) and gives `OutOfMemory`; without `failure` the ERROR event is
// raised here.
std::expected<void, PlacementError> allocate_tile_class(
    const low::LowProgram& program, std::uint16_t tile, mid::MemoryClass memory_class,
    std::span<const IteratedGroup* const> iterated, std::span<const std::uint32_t> iterated_roots,
    const AliasGroups& groups, std::span<const std::uint32_t> tile_groups, Arena& arena,
    std::vector<std::pair<std::uint32_t, std::uint32_t>>& addresses, AllocationFailure* failure = nullptr);

}  // namespace vez_codegen::place
