#include "vez_codegen/low/shard_extents.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace vez_codegen::low {
namespace {

std::vector<ShardExtent> extents_of_rank(std::size_t rank, std::uint32_t base) {
  std::vector<ShardExtent> out;
  for (std::size_t i = 0; i < rank; ++i) {
    out.push_back(ShardExtent{static_cast<std::uint16_t>(i), base + 1, base + 2, base + 3 + static_cast<std::uint32_t>(i)});
  }
  return out;
}

// Inline and spilled lists behave as the vectors they stand for: copies, moves, growth past the
// inline room, order and the printed form.
TEST(ShardExtents, BehavesAsTheVectorItStandsFor) {
  for (std::size_t rank : {0u, 1u, 4u, 5u, 9u}) {
    const std::vector<ShardExtent> expected = extents_of_rank(rank, 10);
    ShardExtents list(expected);
    EXPECT_EQ(std::vector<ShardExtent>(list), expected) << rank;

    ShardExtents copy = list;
    ShardExtents moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved, list);
    copy = moved;
    EXPECT_EQ(copy, list);
    moved = ShardExtents{};
    EXPECT_TRUE(moved.empty());

    ShardExtents grown;
    for (const ShardExtent& e : expected) grown.push_back(e);
    EXPECT_EQ(grown, list) << rank;
    if (rank > 0) {
      grown.push_back(grown.front());  // an element of the list itself, while it moves
      EXPECT_EQ(grown.back(), expected.front());
      grown.pop_back();
      EXPECT_EQ(grown, list);
    }
    EXPECT_EQ(vez_base::to_debug(list), vez_base::to_debug(expected)) << rank;
  }
  const auto a = extents_of_rank(5, 1);
  const auto b = extents_of_rank(4, 1);
  const auto c = extents_of_rank(3, 7);
  for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}, std::pair{b, c}, std::pair{c, a}, std::pair{a, a}}) {
    EXPECT_EQ(ShardExtents(x) <=> ShardExtents(y), x <=> y);
  }
}

}  // namespace
}  // namespace vez_codegen::low
