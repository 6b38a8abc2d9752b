// Per-operation and per-region tile memory figures, in bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "vez_base/debug.hpp"

namespace vez_codegen::mid {

struct MemoryUsage {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  friend bool operator==(const MemoryUsage&, const MemoryUsage&) = default;
};

struct MemoryEstimate {
  MemoryUsage live;       // shards of the output and of the fully materialized inputs
  MemoryUsage temporary;  // scratch buffers while the operation runs
  MemoryUsage peak;       // live + temporary, per class
  std::uint64_t exchange_row_bytes = 0;
  std::uint64_t maximum_standard_temporary_allocation = 0;
  friend bool operator==(const MemoryEstimate&, const MemoryEstimate&) = default;
};

// The peak memory of a region or a whole program.
struct MemoryPeaks {
  std::uint64_t standard = 0;  // including every exchange row byte
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;  // standard + interleaved at one point, including every exchange row byte
  std::uint64_t exchange_rows = 0;
  std::uint64_t maximum_standard_allocation = 0;
  // How far the largest standard allocation exceeds the largest contiguous standard space.
  std::uint64_t standard_contiguous_overflow = 0;
  // Standard bytes that cannot lie in the standard window beside the exchange rows at some point,
  // and so must fit the free top of the interleaved window; 0 when no window was given.
  std::uint64_t interleaved_top_demand = 0;
  friend bool operator==(const MemoryPeaks&, const MemoryPeaks&) = default;
};

inline void debug_fmt(std::string& out, const MemoryUsage& usage) {
  vez_base::debug_record(out, "MemoryUsage", "standard", usage.standard, "interleaved", usage.interleaved);
}

inline void debug_fmt(std::string& out, const MemoryEstimate& e) {
  vez_base::debug_record(out, "MemoryEstimate", "live", e.live, "temporary", e.temporary, "peak", e.peak,
                         "exchange_row_bytes", e.exchange_row_bytes, "maximum_standard_temporary_allocation",
                         e.maximum_standard_temporary_allocation);
}

inline void debug_fmt(std::string& out, const MemoryPeaks& p) {
  vez_base::debug_record(out, "MemoryPeaks", "standard", p.standard, "interleaved", p.interleaved, "total", p.total,
                         "exchange_rows", p.exchange_rows, "maximum_standard_allocation", p.maximum_standard_allocation,
                         "standard_contiguous_overflow", p.standard_contiguous_overflow);
}

}  // namespace vez_codegen::mid
