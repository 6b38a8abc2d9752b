// The rounds of a tree reduction that sums partial results at most `fan_in` at a time.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vez_codegen::cost {

struct ReductionTree {
  std::uint64_t rounds = 0;
  std::uint64_t additions = 0;  // inputs beyond the first of every sum, over all rounds
};

// No rounds below two partial groups or a fan-in below two.
constexpr ReductionTree reduction_tree(std::uint64_t partial_groups, std::uint64_t fan_in) {
  ReductionTree tree;
  if (partial_groups < 2 || fan_in < 2) return tree;
  for (std::uint64_t i = partial_groups; i > 1; i = (i + fan_in - 1) / fan_in) {
    tree.additions += std::min(fan_in, i) - 1;
    ++tree.rounds;
  }
  return tree;
}

}  // namespace vez_codegen::cost
