// The error of the tile memory map.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vez_codegen::memory {

namespace memory_layout_error {
// The request itself is malformed: an empty or backward range, a zero size, or an alignment that
// is not a power of two.
struct InvalidRequest {
  std::string label;
  friend bool operator==(const InvalidRequest&, const InvalidRequest&) = default;
};
struct Overlap {
  std::string label;
  // The bounds that were asked for, not those of the allocation in the way.
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const Overlap&, const Overlap&) = default;
};
// The request was well formed, but no free range inside its window could hold it.
struct NoRange {
  std::string label;
  std::uint32_t bytes = 0;
  friend bool operator==(const NoRange&, const NoRange&) = default;
};
}  // namespace memory_layout_error

// The inherited constructors let a bare alternative convert to the error, which the
// `std::unexpected(...)` returns of TileMemoryMap rely on.
struct MemoryLayoutError
    : std::variant<memory_layout_error::InvalidRequest, memory_layout_error::Overlap, memory_layout_error::NoRange> {
  using variant::variant;
  using InvalidRequest = memory_layout_error::InvalidRequest;
  using Overlap = memory_layout_error::Overlap;
  using NoRange = memory_layout_error::NoRange;
  friend bool operator==(const MemoryLayoutError&, const MemoryLayoutError&) = default;
};

void display_fmt(std::string& out, const MemoryLayoutError& error);
void debug_fmt(std::string& out, const MemoryLayoutError& error);

}  // namespace vez_codegen::memory
