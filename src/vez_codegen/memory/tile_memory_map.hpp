// The address books of one tile's memory: the ranges still free and the labelled ranges handed out.
// Ranges only ever leave the free list; there is no release.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "vez_codegen/memory/memory_layout_error.hpp"

namespace vez_codegen::memory {

// The tile memory as the compiler sees it.
inline constexpr std::uint32_t tile_memory_start = 0x4C000;
inline constexpr std::uint32_t tile_memory_end = 0xE8000;
// The lowest address of standard tensor data, and the end of the standard window, where the
// interleaved window begins.
inline constexpr std::uint32_t standard_data_start = 0x586E0;
inline constexpr std::uint32_t interleaved_start = 0x80000;

// A half-open address range [first, second).
using AddressRange = std::pair<std::uint32_t, std::uint32_t>;

struct MemoryAllocation {
  std::string label;
  std::uint32_t start = 0;  // payload [start, end)
  std::uint32_t end = 0;
  std::uint32_t reserved_start = 0;  // taken from the free list, padding and end alignment included
  std::uint32_t reserved_end = 0;
  friend bool operator==(const MemoryAllocation&, const MemoryAllocation&) = default;
};

struct MemoryRequest {
  std::string label;
  std::uint32_t window_start = 0;  // the block lies in [window_start, window_end)
  std::uint32_t window_end = 0;
  std::uint32_t size = 0;           // payload bytes, nonzero
  std::uint32_t alignment = 0;      // power of two, of the start
  std::uint32_t end_alignment = 0;  // power of two, of the reserved end
  std::uint32_t padding = 0;        // bytes reserved after the payload, before end alignment
  friend bool operator==(const MemoryRequest&, const MemoryRequest&) = default;
};

void debug_fmt(std::string& out, const MemoryAllocation& allocation);
void debug_fmt(std::string& out, const MemoryRequest& request);

class TileMemoryMap {
 public:
  // An untouched tile: [0x4C000, 0xE8000) free, nothing allocated.
  TileMemoryMap();

  // Takes exactly [start, end), which one free range must contain.
  std::expected<MemoryAllocation, MemoryLayoutError> reserve(std::string label, std::uint32_t start,
                                                             std::uint32_t end);
  // First fit in address order.
  std::expected<MemoryAllocation, MemoryLayoutError> allocate(const MemoryRequest& request);
  // The lowest aligned free address at or above `minimum` inside the window; takes nothing.
  std::expected<std::uint32_t, MemoryLayoutError> next_free(std::uint32_t minimum, std::uint32_t window_start,
                                                            std::uint32_t window_end, std::uint32_t alignment,
                                                            const std::string& label) const;
  // The free ranges clipped to the window, in address order, ranges the clipping empties left out.
  std::vector<AddressRange> free_ranges(std::uint32_t window_start, std::uint32_t window_end) const;

  const std::vector<AddressRange>& free() const { return free_; }
  const std::vector<MemoryAllocation>& allocations() const { return allocations_; }

  friend bool operator==(const TileMemoryMap&, const TileMemoryMap&) = default;

 private:
  std::vector<AddressRange> free_;  // sorted by start, disjoint, none empty
  std::vector<MemoryAllocation> allocations_;  // in the order made
};

}  // namespace vez_codegen::memory
