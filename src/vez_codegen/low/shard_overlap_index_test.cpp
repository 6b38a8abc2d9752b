/*
 * Checks the index against a plain scan of the same shards on random grids. Each trial builds one
 * or more differently cut copies of a grid, mixes in shards of one rank more, shuffles them and
 * compares both answers for thirty queries. A last check asks an index built over no shards.
 */
#include "vez_codegen/low/shard_overlap_index.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vez_base/format.hpp"
#include "vez_codegen/low/lowering_state.hpp"

namespace vez_codegen::low {
namespace {

// Every shard tested one by one: the answer the index must give.
std::vector<std::size_t> every_overlap(const std::vector<std::vector<ShardExtent>>& shards,
                                       std::span<const ShardExtent> extents) {
  std::vector<std::size_t> found;
  for (std::size_t p = 0; p < shards.size(); ++p) {
    if (shards[p].size() == extents.size() && extents_overlap(shards[p], extents)) found.push_back(p);
  }
  return found;
}

// Grids of shards cut unevenly along each axis, with replicas, empty ranges, padding and shards of
// another rank among them, queried with ranges of every size.
TEST(ShardOverlapIndex, FindsWhatTestingEveryShardFinds) {
  // The fixed seed repeats the same engine sequence on each run, so the trial number in a failure
  // is enough to find it again.
  std::mt19937 random(7);
  auto uniform = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  auto cuts = [&](std::uint32_t length) {
    // A step may be 0, which repeats a cut and later yields an empty range; for length 40 the
    // steps run from 0 to 14.
    std::vector<std::uint32_t> at{0};
    while (at.back() < length) at.push_back(std::min(length, at.back() + uniform(0, length / 3 + 1)));
    return at;
  };
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t rank = uniform(0, 3);
    std::vector<std::uint32_t> lengths;
    for (std::size_t a = 0; a < rank; ++a) lengths.push_back(uniform(1, 40));
    std::vector<std::vector<ShardExtent>> shards;
    const std::uint32_t replicas = uniform(1, 3);
    for (std::uint32_t copy = 0; copy < replicas; ++copy) {
      // The product grows from one cell without extents, which for rank 0 stays as this copy's
      // single shard.
      std::vector<std::vector<ShardExtent>> grid{{}};
      for (std::size_t a = 0; a < rank; ++a) {
        const auto at = cuts(lengths[a]);
        std::vector<std::vector<ShardExtent>> wider;
        for (const auto& cell : grid) {
          for (std::size_t i = 0; i + 1 < at.size(); ++i) {
            auto next = cell;
            next.push_back({static_cast<std::uint16_t>(a), at[i], at[i + 1], at[i + 1] + uniform(0, 2)});
            wider.push_back(std::move(next));
          }
        }
        grid = std::move(wider);
      }
      shards.insert(shards.end(), grid.begin(), grid.end());
    }
    for (std::uint32_t odd = uniform(0, 2); odd > 0; --odd) {
      std::vector<ShardExtent> other;
      for (std::size_t a = 0; a < rank + 1; ++a) other.push_back({static_cast<std::uint16_t>(a), 0, 5, 5});
      shards.insert(shards.begin() + uniform(0, static_cast<std::uint32_t>(shards.size())), std::move(other));
    }
    // Shuffling parts positions from start order and can put a shard of the extra rank first, in
    // which case the index sorts those and scans the grid's shards.
    std::shuffle(shards.begin(), shards.end(), random);
    SCOPED_TRACE(vez_base::format("trial {}: rank {}, {} shards", trial, rank, shards.size()));
    // The index holds spans into the inner vectors of `shards`, so these must stay unchanged for
    // the rest of the trial.
    const ShardOverlapIndex index(std::vector<std::span<const ShardExtent>>(shards.begin(), shards.end()));
    for (int query = 0; query < 30; ++query) {
      std::vector<ShardExtent> extents;
      const std::size_t query_rank = uniform(0, 5) == 0 ? rank + 1 : rank;
      for (std::size_t a = 0; a < query_rank; ++a) {
        const std::uint32_t length = a < rank ? lengths[a] : 5;
        const std::uint32_t start = uniform(0, length);
        // An end equal to the start asks for an empty range, and `length + 1` reaches past the
        // logical end of the grid.
        const std::uint32_t end = uniform(start, length + 1);
        extents.push_back({static_cast<std::uint16_t>(a), start, end, end});
      }
      EXPECT_EQ(index.overlapping(extents), every_overlap(shards, extents)) << vez_base::to_debug(extents);
    }
  }
  EXPECT_TRUE(ShardOverlapIndex({}).overlapping(std::vector<ShardExtent>{{0, 0, 4, 4}}).empty());
}

}  // namespace
}  // namespace vez_codegen::low
