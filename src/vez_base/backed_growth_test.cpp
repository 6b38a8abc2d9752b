#include "vez_base/backed_growth.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vez_base {
namespace {

// Lists small and large (the large ones have their pages backed), of elements that own memory
// and can only move: every element arrives once, in order, and the room asked for is there.
TEST(BackedGrowth, ElementsMoveIntoTheLargerListInOrder) {
  for (const std::size_t count : {0u, 1u, 1000u, 200'000u}) {
    std::vector<std::unique_ptr<std::uint64_t>> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(std::make_unique<std::uint64_t>(i));
    for (const std::size_t more : {0u, 1u, 300'000u}) {
      reserve_backed(list, more);
      ASSERT_GE(list.capacity(), list.size() + more) << count << " + " << more;
      ASSERT_EQ(list.size(), count);
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(*list[i], i) << i << " of " << count;
    }
  }
}

TEST(BackedGrowth, AppendingDoublesAFullList) {
  std::vector<std::uint32_t> list;
  std::vector<std::size_t> capacities;
  for (std::uint32_t i = 0; i < 1'000'000; ++i) {
    const std::size_t before = list.capacity();
    EXPECT_EQ(push_back_backed(list, i), i);
    if (list.capacity() != before) capacities.push_back(list.capacity());
  }
  for (std::uint32_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i], i);
  ASSERT_FALSE(capacities.empty());
  EXPECT_EQ(capacities.front(), 1u);
  for (std::size_t k = 1; k < capacities.size(); ++k) EXPECT_EQ(capacities[k], 2 * capacities[k - 1]);
}

}  // namespace
}  // namespace vez_base
