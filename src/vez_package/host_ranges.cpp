#include "vez_package/host_ranges.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "vez_base/checked.hpp"

namespace vez_package {

std::optional<std::size_t> overlapping_slice(const Binding& binding) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> ranges;  // (offset, end, slice)
  ranges.reserve(binding.slices.size());
  for (std::size_t k = 0; k < binding.slices.size(); ++k) {
    const RegionSlice& slice = binding.slices[k];
    if (slice.size == 0) continue;
    ranges.emplace_back(slice.offset, vez_base::saturating_add(slice.offset, slice.size), k);
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t covered = 0;  // the furthest end before the current range
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& [offset, end, slice] = ranges[i];
    if (i > 0 && offset < covered) return slice;
    covered = std::max(covered, end);
  }
  return std::nullopt;
}

bool layouts_fit(const Binding& binding) {
  if (binding.layouts.empty()) return true;
  if (binding.layouts.size() != binding.slices.size()) return false;
  for (std::size_t k = 0; k < binding.slices.size(); ++k) {
    for (const DataRun& run : binding.layouts[k].data) {
      if (run.count == 0) continue;
      if (run.count > 1 && run.stride < run.length) return false;  // spans of one run never overlap
      // Below 2^64: a u32 offset and length and a u32 stride times a u32 count.
      const std::uint64_t end = run.offset + std::uint64_t{run.stride} * (run.count - 1) + run.length;
      if (end > binding.slices[k].size) return false;
    }
  }
  return true;
}

}  // namespace vez_package
