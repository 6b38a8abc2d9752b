#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tovarin/exchange_stress/stress_random.hpp"

namespace tovarin::exchange_stress {
namespace {

// Reference values computed outside this code from the generator's definition (128-bit products
// in arbitrary-precision integers).
constexpr std::uint64_t default_seed = 0x4950553231000001;

TEST(StressRandom, KnownAnswerVectors) {
  StressRandom a(default_seed);
  EXPECT_EQ(a.next(), 0x3d217c8bf3885062u);
  EXPECT_EQ(a.next(), 0x502c70e4919a674fu);
  EXPECT_EQ(a.next(), 0x1e5e38068b6d43d2u);
  EXPECT_EQ(a.next(), 0x052e0319f916689du);
  StressRandom zero(0);
  EXPECT_EQ(zero.next(), 0x9a45cd888d59f0d6u);
  EXPECT_EQ(zero.next(), 0x01445b6a189663f5u);

  StressRandom b(default_seed);
  std::vector<std::uint64_t> small, wide;
  std::vector<std::uint32_t> small32;
  for (int i = 0; i < 8; ++i) small.push_back(b.below(7));
  for (int i = 0; i < 8; ++i) small32.push_back(b.below32(9));
  EXPECT_EQ(small, (std::vector<std::uint64_t>{1, 2, 0, 0, 6, 2, 3, 3}));
  EXPECT_EQ(small32, (std::vector<std::uint32_t>{2, 6, 8, 1, 2, 6, 8, 6}));

  StressRandom quarters(12345);
  std::vector<std::uint32_t> q;
  for (int i = 0; i < 8; ++i) q.push_back(quarters.quarter());
  EXPECT_EQ(q, (std::vector<std::uint32_t>{2, 3, 3, 1, 1, 0, 3, 2}));
}

// Bounds just above a power of two reject about half of the draws: six results take more than
// six draws, and the state shows exactly how many were made.
TEST(StressRandom, RejectionRedrawsAsDefined) {
  StressRandom wide(default_seed);
  std::vector<std::uint64_t> values;
  for (int i = 0; i < 6; ++i) values.push_back(wide.below((std::uint64_t{1} << 63) + 1));
  EXPECT_EQ(values, (std::vector<std::uint64_t>{2888558274503586727u, 186619614603195470u, 3827579184745800537u,
                                                4593221735273186179u, 5727996703774355475u, 6601470358306348657u}));
  EXPECT_EQ(wide.state(), 0x67d2faca2e15a7bdu);  // 12 draws

  StressRandom narrow(5);
  std::vector<std::uint32_t> values32;
  for (int i = 0; i < 6; ++i) values32.push_back(narrow.below32(3000000000u));
  EXPECT_EQ(values32, (std::vector<std::uint32_t>{1908647229, 1691849444, 835252742, 2368675842, 2842709681,
                                                  2963603291}));
  EXPECT_EQ(narrow.state(), 0x69ac6e655363c52du);  // 8 draws
}

TEST(StressRandom, ShuffleSwapsEachEntryWithOneAtOrBeforeIt) {
  StressRandom random(1);
  std::vector<int> list = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  random.shuffle(std::span(list));
  EXPECT_EQ(list, (std::vector<int>{5, 2, 1, 4, 0, 6, 9, 8, 3, 7}));
}

}  // namespace
}  // namespace tovarin::exchange_stress
