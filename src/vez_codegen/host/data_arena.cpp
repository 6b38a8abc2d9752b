/*
 * Hands out tile memory from a list of free ranges. An allocation removes the chosen range and
 * puts back what is left on either side, so later calls see only free bytes. A failed call changes
 * nothing.
 */
#include "vez_codegen/host/data_arena.hpp"

#include <algorithm>
#include <optional>

#include "vez_base/checked.hpp"
#include "vez_base/format.hpp"

namespace vez_codegen::host {

DataArena::DataArena(std::vector<DataRange> ranges) : ranges_(std::move(ranges)) {}

std::expected<std::uint32_t, package::PackageBuildError> DataArena::allocate(std::uint32_t size) {
  struct Candidate {
    std::size_t index;
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t slack;
  };
  std::optional<Candidate> best;
  for (std::size_t index = 0; index < ranges_.size(); ++index) {
    const auto [start, end] = ranges_[index];
    const auto aligned = vez_base::checked_round_up<std::uint32_t>(start, 4);
    if (!aligned) continue;
    const auto data_end = vez_base::checked_add(*aligned, size);
    if (!data_end || *data_end > end) continue;
    // Slack counts only the bytes behind the data. For 16 bytes, [0x102, 0x120) aligns to 0x104
    // and leaves 12, so [0x200, 0x210) wins with 0.
    const Candidate candidate{index, *aligned, *data_end, end - *data_end};
    if (!best || std::pair(candidate.slack, candidate.start) < std::pair(best->slack, best->start)) best = candidate;
  }
  if (!best) return std::unexpected(package::invalid(vez_base::format("insufficient tile SRAM for {} host-data bytes", size)));

  const auto [start, end] = ranges_[best->index];
  ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(best->index));
  // Bytes skipped for alignment stay free, and an exact fit leaves no range behind.
  if (start < best->start) ranges_.emplace_back(start, best->start);
  if (best->end < end) ranges_.emplace_back(best->end, end);
  std::ranges::sort(ranges_);
  return best->start;
}

}  // namespace vez_codegen::host
