/*
 * Answers overlap queries by sorting shards along one axis, so that the exact test runs only on
 * those whose start falls in a window around the query. The constructor picks the axis, records
 * the longest range on it and builds the sorted entries; a query then finds both ends of its
 * window by binary search. Shards whose rank differs from the first shard's stay out of the sort
 * and are scanned in turn.
 */
#include "vez_codegen/low/shard_overlap_index.hpp"

#include <algorithm>
#include <set>

#include "vez_codegen/low/lowering_state.hpp"

namespace vez_codegen::low {

ShardOverlapIndex::ShardOverlapIndex(std::vector<std::span<const ShardExtent>> shards) : shards_(std::move(shards)) {
  if (shards_.empty()) return;
  rank_ = shards_.front().size();
  // The axis cut into the most pieces leaves the fewest shards to test for each query.
  std::size_t most_starts = 0;
  for (std::size_t a = 0; a < rank_; ++a) {
    std::set<std::uint32_t> starts;
    for (const auto& extents : shards_) {
      if (extents.size() == rank_) starts.insert(extents[a].start);
    }
    if (starts.size() > most_starts) {
      most_starts = starts.size();
      axis_ = a;
    }
  }
  for (std::size_t position = 0; position < shards_.size(); ++position) {
    const auto& extents = shards_[position];
    if (extents.size() != rank_) {
      others_.push_back(position);
    } else if (rank_ == 0) {
      entries_.push_back({0, position});
    } else {
      const ShardExtent& extent = extents[axis_];
      // The check keeps the unsigned subtraction from wrapping when a range is empty.
      if (extent.logical_end > extent.start) longest_ = std::max(longest_, extent.logical_end - extent.start);
      entries_.push_back({extent.start, position});
    }
  }
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
}

std::vector<std::size_t> ShardOverlapIndex::overlapping(std::span<const ShardExtent> extents) const {
  std::vector<std::size_t> found;
  auto test = [&](std::size_t position) {
    if (shards_[position].size() == extents.size() && extents_overlap(shards_[position], extents)) {
      found.push_back(position);
    }
  };
  if (extents.size() != rank_) {
    for (std::size_t position : others_) test(position);
    return found;
  }
  auto first = entries_.begin();
  auto last = entries_.end();
  if (rank_ > 0) {
    // A shard that overlaps starts before the query ends and, being at most `longest_` long,
    // after the query's start less that length.
    const ShardExtent& query = extents[axis_];
    // With `longest_` 4 and a query starting at 10 this gives 7: a shard starting at 6 ends at 10
    // at the latest and misses the query. A query starting below `longest_` searches from 0.
    const std::uint32_t earliest = query.start >= longest_ ? query.start - longest_ + 1 : 0;
    first = std::lower_bound(entries_.begin(), entries_.end(), earliest,
                             [](const Entry& e, std::uint32_t start) { return e.start < start; });
    // Searching from `first` keeps the range from inverting when the query is empty.
    last = std::lower_bound(first, entries_.end(), query.logical_end,
                            [](const Entry& e, std::uint32_t start) { return e.start < start; });
  }
  for (auto entry = first; entry != last; ++entry) test(entry->position);
  // Candidates were tested in start order, so the positions need sorting again.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace vez_codegen::low
