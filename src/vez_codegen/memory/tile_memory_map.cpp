/*
 * Hands out ranges of one tile's memory from a sorted list of free ranges. reserve() is the one
 * place that edits that list; allocate() finds a fitting place and then takes it through
 * reserve(), while next_free() and free_ranges() only look. Checks come before edits, so a failed
 * call leaves the map as it was.
 */
#include "vez_codegen/memory/tile_memory_map.hpp"

#include <algorithm>
#include <bit>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"

namespace vez_codegen::memory {

namespace {

// Zero is no power of two.
bool power_of_two(std::uint32_t value) { return std::has_single_bit(value); }

}  // namespace

void debug_fmt(std::string& out, const MemoryAllocation& allocation) {
  vez_base::debug_record(out, "MemoryAllocation", "label", allocation.label, "start", allocation.start, "end",
                         allocation.end, "reserved_start", allocation.reserved_start, "reserved_end",
                         allocation.reserved_end);
}

void debug_fmt(std::string& out, const MemoryRequest& request) {
  vez_base::debug_record(out, "MemoryRequest", "label", request.label, "window_start", request.window_start,
                         "window_end", request.window_end, "size", request.size, "alignment", request.alignment,
                         "end_alignment", request.end_alignment, "padding", request.padding);
}

TileMemoryMap::TileMemoryMap() : free_{{tile_memory_start, tile_memory_end}} {}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::reserve(std::string label, std::uint32_t start,
                                                                          std::uint32_t end) {
  // Refusing empty ranges also keeps free ranges from ever touching: at least one taken byte lies
  // between any two. A region that fits in free memory therefore always fits in a single range.
  if (start >= end) return std::unexpected(MemoryLayoutError::InvalidRequest{std::move(label)});
  auto range = std::find_if(free_.begin(), free_.end(),
                            [&](const AddressRange& r) { return r.first <= start && end <= r.second; });
  if (range == free_.end()) return std::unexpected(MemoryLayoutError::Overlap{std::move(label), start, end});
  // Copied because erase() invalidates the iterator.
  const AddressRange taken = *range;
  free_.erase(range);
  // Leftovers are kept only when nonempty. Taking [0x50000, 0x58000) out of [0x4C000, 0xE8000)
  // leaves [0x4C000, 0x50000) and [0x58000, 0xE8000).
  if (taken.first < start) free_.emplace_back(taken.first, start);
  if (end < taken.second) free_.emplace_back(end, taken.second);
  // The leftovers were appended at the back; address order must be restored because the first fit
  // in allocate() depends on it.
  std::stable_sort(free_.begin(), free_.end(),
                   [](const AddressRange& a, const AddressRange& b) { return a.first < b.first; });
  allocations_.push_back(MemoryAllocation{std::move(label), start, end, start, end});
  return allocations_.back();
}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::allocate(const MemoryRequest& request) {
  const auto invalid = [&] { return std::unexpected(MemoryLayoutError::InvalidRequest{request.label}); };
  if (request.size == 0 || !power_of_two(request.alignment) || !power_of_two(request.end_alignment) ||
      request.window_start >= request.window_end) {
    return invalid();
  }
  // Walks a copy, since reserve() changes `free_` inside the loop.
  for (const AddressRange& range : std::vector<AddressRange>(free_)) {
    // Bytes skipped to align the start are not taken; they stay free for later requests.
    const auto candidate = vez_base::checked_round_up(std::max(range.first, request.window_start), request.alignment);
    if (!candidate) return invalid();
    const auto payload_end = vez_base::checked_add(*candidate, request.size);
    if (!payload_end) continue;
    const auto padded_end = vez_base::checked_add(*payload_end, request.padding);
    if (!padded_end) continue;
    // Padding is added first, then the end is rounded. A payload ending at 0x60010 with padding 8
    // and end alignment 0x20 reaches 0x60018 and is reserved up to 0x60020.
    const auto reserved_end = vez_base::checked_round_up(*padded_end, request.end_alignment);
    if (!reserved_end) return invalid();
    if (*reserved_end > std::min(range.second, request.window_end)) continue;
    // Reserves the padded extent, not just the payload. It lies inside `range` and is nonempty, so
    // the lookup succeeds.
    auto reserved = reserve(request.label, *candidate, *reserved_end);
    if (!reserved) return reserved;
    MemoryAllocation& allocation = allocations_.back();
    // reserve() recorded the padded end as the payload end. Correcting the stored entry, not a
    // copy, keeps allocations() and the returned value in agreement.
    allocation.end = *payload_end;
    return allocation;
  }
  return std::unexpected(MemoryLayoutError::NoRange{request.label, request.size});
}

std::expected<std::uint32_t, MemoryLayoutError> TileMemoryMap::next_free(std::uint32_t minimum,
                                                                         std::uint32_t window_start,
                                                                         std::uint32_t window_end,
                                                                         std::uint32_t alignment,
                                                                         const std::string& label) const {
  if (!power_of_two(alignment)) return std::unexpected(MemoryLayoutError::InvalidRequest{label});
  for (const AddressRange& range : free_ranges(window_start, window_end)) {
    // Rounding may carry the candidate to or past the end of this range, in which case the next
    // one is tried. The window's start is already applied by the clipping.
    const auto candidate = vez_base::checked_round_up(std::max(range.first, minimum), alignment);
    if (candidate && *candidate < range.second) return *candidate;
  }
  // Reported as 1 byte because a single free address is all that was sought.
  return std::unexpected(MemoryLayoutError::NoRange{label, 1});
}

std::vector<AddressRange> TileMemoryMap::free_ranges(std::uint32_t window_start, std::uint32_t window_end) const {
  std::vector<AddressRange> ranges;
  for (const AddressRange& range : free_) {
    const std::uint32_t start = std::max(range.first, window_start);
    const std::uint32_t end = std::min(range.second, window_end);
    // Drops ranges outside the window; an empty or backward window yields an empty list.
    if (start < end) ranges.emplace_back(start, end);
  }
  return ranges;
}

}  // namespace vez_codegen::memory
