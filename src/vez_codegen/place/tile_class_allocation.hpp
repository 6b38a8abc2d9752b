// Allocation of one tile's alias groups and iterated bindings of one memory class in an arena.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
  std::vector<std::uint32_t> members;  // ascending shard index; members[0] is the first member
  Requirement requirement;
  std::optional<Lifetime> lifetime;  // none when no member was touched
};

struct AliasGroups {
  std::vector<AliasGroup> groups;     // ascending root
  std::vector<std::uint32_t> roots;   // per shard: its root
  std::vector<std::uint32_t> group_of;  // per shard: index into `groups`
  const AliasGroup& of_root(std::uint32_t root) const { return groups[group_of[root]]; }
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

// Raises the "tile allocation does not fit" ERROR event of a failed request.
void log_allocation_failure(const AllocationFailure& failure);

// Allocates the tile's iterated bindings, then its plain groups, of one class, in lifetime order,
// and writes (shard, address) pairs to `addresses` in the order assigned. A request that fits
// nowhere fills `failure` (when given) and gives `OutOfMemory`; without `failure` the ERROR
// event is raised here.
std::expected<void, PlacementError> allocate_tile_class(
    const low::LowProgram& program, std::uint16_t tile, mid::MemoryClass memory_class,
    std::span<const IteratedGroup> iterated, const std::set<std::uint32_t>& iterated_roots,
    const AliasGroups& groups, std::span<const std::uint32_t> tile_groups, Arena& arena,
    std::vector<std::pair<std::uint32_t, std::uint32_t>>& addresses, AllocationFailure* failure = nullptr);

}  // namespace vez_codegen::place
