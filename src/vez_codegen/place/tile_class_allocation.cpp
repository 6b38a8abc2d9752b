/*
 * Gives addresses to the shards of one tile and memory class by turning alias groups into sized,
 * aligned requests with a lifetime and handing them to the caller's arena. Iterated groups come
 * first, each as one block holding several alias groups at fixed offsets; the remaining live
 * groups follow as one request each. The requests are then sorted by lifetime and allocated in
 * turn, and each start address plus offset is written out for all members of the group. The first
 * error ends the work.
 */
#include "vez_codegen/place/tile_class_allocation.hpp"

#include <algorithm>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/place/placement.hpp"
#include "vez_codegen/storage/view_spans.hpp"

namespace vez_codegen::place {

namespace {

mid::MemoryClass class_of(const low::LowProgram& program, std::uint32_t shard) {
  return program.shards[shard].tensor.format.layout.memory_class;
}

// The alignment a group's own requirement asks for.
std::uint32_t required_alignment(const low::LowProgram& program, const AliasGroups& groups,
                                 const AliasGroup& group) {
  // With distinct elements the start is raised to at least the granule of the memory class, the
  // same granule to which allocation_bytes rounds the size. The first member stands in for the
  // whole group's class.
  const Requirement& r = group.requirement;
  return r.distinct_elements ? std::max(r.alignment, granule(class_of(program, groups.first_member(group))))
                             : r.alignment;
}

// A request whose members are a run of the call's member list.
struct Request {
  // Indices rather than pointers, because the shared member list may reallocate while later
  // requests are still being added.
  std::uint32_t member_begin = 0;
  std::uint32_t member_end = 0;
  Lifetime lifetime;
  std::uint32_t bytes = 0;
  std::uint32_t alignment = 0;
};

using Members = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Places the sources' groups at equal strides inside one request, so that source i sits at i *
// stride. With a stride of 64 and three sources the offsets are 0, 64 and 128 and the request is
// 192 bytes.
std::expected<Request, PlacementError> iterated_request(const low::LowProgram& program,
                                                        const IteratedGroup& iterated, const AliasGroups& groups,
                                                        Members& members) {
  Request request;
  request.member_begin = static_cast<std::uint32_t>(members.size());
  request.alignment = std::max<std::uint32_t>(iterated.alignment, iterated.sources.empty() ? 1 : 0);
  bool any_lifetime = false;
  for (std::size_t i = 0; i < iterated.sources.size(); ++i) {
    const std::uint32_t root = groups.roots[iterated.sources[i].value];
    const AliasGroup& block = groups.of_root(root);
    request.alignment = std::max(request.alignment, required_alignment(program, groups, block));
    auto bytes = allocation_bytes(program, groups.members(block), block.requirement);
    if (!bytes) return std::unexpected(bytes.error());
    // A block larger than the stride would run into the next source's block.
    if (*bytes > iterated.stride) return std::unexpected(PlacementError::IteratedStride{});
    // The product is formed in 64 bits and then bounded, since offsets are stored in 32 bits and a
    // plain cast would wrap.
    const auto offset = vez_base::checked_mul<std::uint64_t>(i, iterated.stride);
    if (!offset || *offset > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(PlacementError::Overflow{});
    }
    members.emplace_back(root, static_cast<std::uint32_t>(*offset));
    // The request must live as long as any of its blocks, so lifetimes of 3..5 and 1..4 give 1..5.
    // The first one found is copied, as there is nothing yet to take a minimum with.
    if (block.lifetime) {
      if (!any_lifetime) {
        request.lifetime = *block.lifetime;
      } else {
        request.lifetime.first = std::min(request.lifetime.first, block.lifetime->first);
        request.lifetime.last = std::max(request.lifetime.last, block.lifetime->last);
      }
      any_lifetime = true;
    }
  }
  request.member_end = static_cast<std::uint32_t>(members.size());
  request.lifetime.touched = any_lifetime;
  // Counts a full stride for the last source too, so any gap after its block belongs to the
  // request.
  const auto bytes = vez_base::checked_mul<std::uint64_t>(iterated.stride, iterated.sources.size());
  if (!bytes || *bytes > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(PlacementError::Overflow{});
  }
  request.bytes = static_cast<std::uint32_t>(*bytes);
  return request;
}

}  // namespace

// Members of a group share one address, so the group needs the size of its largest member, not the
// sum. Members of 40 and 100 bytes with an access tail of 8 need 108; with distinct elements and a
// granule of 16 that becomes 112.
std::expected<std::uint32_t, PlacementError> allocation_bytes(const low::LowProgram& program,
                                                              std::span<const std::uint32_t> members,
                                                              const Requirement& requirement) {
  // An empty group is reported as an overflow; the rounding below reads the first member.
  if (members.empty()) return std::unexpected(PlacementError::Overflow{});
  std::uint32_t largest = 0;
  for (const std::uint32_t member : members) {
    auto storage = storage::storage_bytes(program.shards[member]);
    if (!storage) return std::unexpected(PlacementError::Storage{storage.error()});
    const auto bytes = vez_base::checked_add(*storage, requirement.access_tail_bytes);
    if (!bytes) return std::unexpected(PlacementError::Overflow{});
    largest = std::max(largest, *bytes);
  }
  if (!requirement.distinct_elements) return largest;
  const auto rounded = vez_base::checked_round_up(largest, granule(class_of(program, members.front())));
  if (!rounded) return std::unexpected(PlacementError::Overflow{});
  return *rounded;
}

void log_allocation_failure(const AllocationFailure& failure, vez_base::log::Level level) {
  using vez_base::to_debug;
  vez_base::log::event(level, "vez_codegen::place", "tile allocation does not fit",
                       {{"tile", failure.tile},
                        {"class", to_debug(failure.class_)},
                        {"bytes", failure.request.bytes},
                        {"alignment", failure.request.alignment},
                        {"first", failure.request.lifetime.first},
                        {"last", failure.request.lifetime.last},
                        {"free", to_debug(failure.free)},
                        {"active", to_debug(failure.active)},
                        {"tensor_type", to_debug(failure.tensor_type)}},
                       std::source_location::current());
}

// Results are appended to `addresses` as (shard, address) pairs, and those of earlier requests
// remain there when a later one fails. `iterated_roots` must be in ascending order for the binary
// search.
std::expected<void, PlacementError> allocate_tile_class(
    const low::LowProgram& program, std::uint16_t tile, mid::MemoryClass memory_class,
    std::span<const IteratedGroup* const> iterated, std::span<const std::uint32_t> iterated_roots,
    const AliasGroups& groups, std::span<const std::uint32_t> tile_groups, Arena& arena,
    std::vector<std::pair<std::uint32_t, std::uint32_t>>& addresses, AllocationFailure* failure) {
  std::vector<Request> requests;
  Members members;
  for (const IteratedGroup* group : iterated) {
    if (group->tile != tile || group->sources.empty()) continue;
    if (class_of(program, group->sources.front().value) != memory_class) continue;
    auto request = iterated_request(program, *group, groups, members);
    if (!request) return std::unexpected(request.error());
    requests.push_back(*request);
  }
  for (const std::uint32_t index : tile_groups) {
    const AliasGroup& group = groups.groups[index];
    const std::uint32_t first = groups.first_member(group);
    if (program.shards[first].tile != tile || class_of(program, first) != memory_class) continue;
    // Groups without a lifetime get no address here. Roots of iterated groups are skipped because
    // a request of their own would give their shards a second address.
    if (!group.lifetime || std::binary_search(iterated_roots.begin(), iterated_roots.end(), group.root)) continue;
    auto bytes = allocation_bytes(program, groups.members(group), group.requirement);
    if (!bytes) return std::unexpected(bytes.error());
    std::uint32_t alignment = required_alignment(program, groups, group);
    // Four is the smallest alignment for these requests: 0 to 4 become 4, and larger values stay
    // as they are.
    if (alignment < 5) alignment = 4;
    const auto begin = static_cast<std::uint32_t>(members.size());
    members.emplace_back(group.root, 0);
    requests.push_back(Request{begin, begin + 1, *group.lifetime, *bytes, alignment});
  }
  // Lifetimes 2..9, 0..5 and 2..4 are served as 0..5, 2..4, 2..9. Stability keeps equal lifetimes
  // in the order collected, iterated groups first, so the same input gives the same request order.
  std::stable_sort(requests.begin(), requests.end(), [](const Request& a, const Request& b) {
    return std::tie(a.lifetime.first, a.lifetime.last) < std::tie(b.lifetime.first, b.lifetime.last);
  });

  for (const Request& request : requests) {
    // The member list no longer grows at this point, so pointers into it stay valid.
    const std::span<const std::pair<std::uint32_t, std::uint32_t>> placed(members.data() + request.member_begin,
                                                                          members.data() + request.member_end);
    const auto start = arena.allocate(request.bytes, request.alignment, request.lifetime.first, request.lifetime.last);
    if (!start) {
      // Records the arena's state at the failed request. Reading the front member is sound because
      // each request holds at least one.
      AllocationFailure failed{tile,
                               memory_class,
                               AllocationRequest{{placed.begin(), placed.end()}, request.lifetime, request.bytes,
                                                 request.alignment},
                               arena.free(),
                               arena.active(),
                               program.shards[groups.first_member(groups.of_root(placed.front().first))].tensor};
      // A caller that passes `failure` receives the details and decides about logging; otherwise
      // they are logged here.
      if (failure) {
        *failure = std::move(failed);
      } else {
        log_allocation_failure(failed);
      }
      return std::unexpected(PlacementError::OutOfMemory{tile, memory_class, request.bytes, {}});
    }
    // A start of 1000 and an offset of 128 give 1128 to each member of that group.
    for (const auto& [root, offset] : placed) {
      const auto address = vez_base::checked_add(*start, offset);
      if (!address) return std::unexpected(PlacementError::Overflow{});
      for (const std::uint32_t member : groups.members(groups.of_root(root))) addresses.emplace_back(member, *address);
    }
  }
  return {};
}

}  // namespace vez_codegen::place
