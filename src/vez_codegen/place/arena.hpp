// A free-range allocator for one tile and one memory class that reuses memory whose occupant is
// no longer live. Releases happen lazily, when the next request arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vez_codegen/memory/tile_memory_map.hpp"

namespace vez_codegen::place {

using memory::AddressRange;

// A live allocation: the last step it is used at, its start and its size.
struct ActiveAllocation {
  std::uint32_t last = 0;
  std::uint32_t start = 0;
  std::uint32_t bytes = 0;
  friend bool operator==(const ActiveAllocation&, const ActiveAllocation&) = default;
};

void debug_fmt(std::string& out, const ActiveAllocation& allocation);  // (last, start, bytes)

class Arena {
 public:
  // `ranges` must not be empty. First fit picks the lowest fitting start; best fit the smallest
  // leftover, then the lowest start.
  Arena(std::vector<AddressRange> ranges, bool first_fit);

  // The start of a new allocation live over steps [first, last], or nothing when none fits.
  std::optional<std::uint32_t> allocate(std::uint32_t bytes, std::uint32_t alignment, std::uint32_t first,
                                        std::uint32_t last);

  const std::vector<AddressRange>& ranges() const { return ranges_; }
  const std::vector<AddressRange>& free() const { return free_; }
  const std::vector<ActiveAllocation>& active() const { return active_; }
  // Every range ever allocated, in the order made.
  const std::vector<AddressRange>& used() const { return used_; }
  // The highest allocated end (the first range's start while nothing is allocated).
  std::uint32_t top() const { return top_; }

 private:
  bool release_before(std::uint32_t first);

  std::vector<AddressRange> ranges_;
  std::vector<AddressRange> free_;
  std::vector<ActiveAllocation> active_;
  std::vector<AddressRange> used_;
  std::uint32_t top_ = 0;
  bool first_fit_ = false;
};

}  // namespace vez_codegen::place
