/*
 * Hands out address ranges from a free list and takes them back once a request's first step is
 * past their last use. Each allocation first releases expired blocks and merges touching free
 * ranges, then scores every free range that fits and cuts the block out of the best one. The free
 * list stays sorted and disjoint throughout, which both the merging and the in-place cutting
 * depend on. The used list and the top only grow, so they describe the whole history and not the
 * present state.
 */
#include "vez_codegen/place/arena.hpp"

#include <algorithm>
#include <bit>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"

namespace vez_codegen::place {

void debug_fmt(std::string& out, const ActiveAllocation& allocation) {
  vez_base::write_debug(out, std::tuple{allocation.last, allocation.start, allocation.bytes});
}

Arena::Arena(std::vector<AddressRange> ranges, bool first_fit)
    : ranges_(std::move(ranges)), free_(ranges_), top_(ranges_.front().first), first_fit_(first_fit) {
  // Only the free list is sorted: the stored ranges keep the caller's order, and the top begins at
  // the first range given, even if another lies lower.
  std::sort(free_.begin(), free_.end());
}

// Returns false when a released range would pass 2^32.
bool Arena::release_before(std::uint32_t first) {
  bool released = false;
  bool overflow = false;
  std::erase_if(active_, [&](const ActiveAllocation& a) {
    // The last step is inclusive: a block last used at step 3 stays for a request at step 3 and is
    // released for one at step 4.
    if (a.last >= first) return false;
    const auto end = vez_base::checked_add(a.start, a.bytes);
    if (!end) {
      overflow = true;
    } else {
      free_.emplace_back(a.start, *end);
    }
    released = true;
    return true;
  });
  if (released) {
    std::sort(free_.begin(), free_.end());
    std::vector<AddressRange> merged;
    merged.reserve(free_.size());
    for (const AddressRange& range : free_) {
      // Equality is enough because free ranges never overlap; without this, a large request could
      // fail across two adjacent free pieces.
      if (!merged.empty() && merged.back().second == range.first) {
        merged.back().second = range.second;
      } else {
        merged.push_back(range);
      }
    }
    free_ = std::move(merged);
  }
  return !overflow;
}

std::optional<std::uint32_t> Arena::allocate(std::uint32_t bytes, std::uint32_t alignment, std::uint32_t first,
                                             std::uint32_t last) {
  // Release comes before any test of the request, so even a refused request changes the free list.
  // Released blocks do not return, so reuse is right only if first steps do not go backwards
  // between requests.
  if (!release_before(first)) return std::nullopt;
  if (alignment == 0) alignment = 1;
  if (!std::has_single_bit(alignment)) return std::nullopt;

  struct Candidate {
    std::uint32_t start, leftover;
    std::size_t index;
  };
  std::optional<Candidate> best;
  for (std::size_t i = 0; i < free_.size(); ++i) {
    const auto start = vez_base::checked_round_up(free_[i].first, alignment);
    if (!start) continue;
    const auto end = vez_base::checked_add(*start, bytes);
    if (!end || *end > free_[i].second) continue;
    const Candidate candidate{*start, free_[i].second - *end, i};
    if (!best) {
      best = candidate;
    } else if (first_fit_ ? std::tie(candidate.start, candidate.leftover) < std::tie(best->start, best->leftover)
                          : std::tie(candidate.leftover, candidate.start) < std::tie(best->leftover, best->start)) {
      best = candidate;
    }
  }
  if (!best) return std::nullopt;

  // The pieces lie inside the chosen range, so putting them in its place keeps the list sorted.
  const auto at = free_.begin() + static_cast<std::ptrdiff_t>(best->index);
  const AddressRange chosen = *at;
  const std::uint32_t start = best->start;
  // Cannot wrap, since the candidate's end was computed with a checked addition.
  const std::uint32_t end = start + bytes;
  // A gap left below the start by alignment stays free, as does the tail above the end. An exact
  // fit removes the range, so no empty one is left behind.
  if (chosen.first < start && end < chosen.second) {
    at->second = start;
    free_.insert(at + 1, AddressRange{end, chosen.second});
  } else if (chosen.first < start) {
    at->second = start;
  } else if (end < chosen.second) {
    at->first = end;
  } else {
    free_.erase(at);
  }

  active_.push_back(ActiveAllocation{last, start, bytes});
  used_.emplace_back(start, end);
  top_ = std::max(top_, end);
  return start;
}

}  // namespace vez_codegen::place
