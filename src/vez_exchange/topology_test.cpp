/*
 * Checks the K600 tile table, the rules for building a Topology from a table, and the timing
 * functions on the resulting physical ids. Timing takes physical ids, so its tests translate
 * logical tiles through the table first or walk the table itself.
 */
#include "vez_exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "vez_exchange/testing.hpp"
#include "vez_exchange/timing.hpp"

namespace vez_exchange {
namespace {

TEST(Topology, K600IsAPermutationWithTheCardsLayout) {
  Topology topology = Topology::k600();
  ASSERT_EQ(topology.tile_count(), k600_tile_count);

  std::vector<std::uint16_t> sorted(topology.table().begin(), topology.table().end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint16_t> identity(k600_tile_count);
  std::iota(identity.begin(), identity.end(), std::uint16_t{0});
  EXPECT_EQ(sorted, identity);

  // The samples sit on the layout's turns: 45 and 46 share row 22 because the second group walks
  // back, and 92 starts the next column at row 0.
  const std::pair<std::uint16_t, std::uint16_t> samples[] = {
      {0, 0}, {1, 2}, {2, 64}, {45, 1410}, {46, 1409}, {47, 1411}, {91, 3}, {92, 4}, {1471, 63}};
  for (auto [logical, physical] : samples) {
    EXPECT_EQ(topology.physical(logical), physical) << "logical " << logical;
  }
  EXPECT_EQ(topology.physical(k600_tile_count), std::unexpected(ExchangeError::Tile{k600_tile_count}));
}

TEST(Topology, NewRefusesEmptyAndRepeatedTables) {
  EXPECT_EQ(Topology::new_({}).error(), ExchangeError::ReceiverSet{});
  EXPECT_EQ(Topology::new_({5, 7, 5}).error(), ExchangeError::ReceiverSet{});

  auto topology = Topology::new_({7, 5});
  ASSERT_TRUE(topology);
  EXPECT_EQ(topology->tile_count(), 2u);
  EXPECT_EQ(topology->physical(0), 7);
  EXPECT_EQ(topology->physical(2), std::unexpected(ExchangeError::Tile{2}));
}

TEST(Topology, NewAcceptsEveryPrefixOfTheK600Table) {
  Topology k600 = Topology::k600();
  // Short tables can hold ids beyond their own length: the first two entries are 0 and 2.
  for (std::size_t n = 1; n <= k600.tile_count(); ++n) {
    auto prefix = Topology::new_({k600.table().begin(), k600.table().begin() + n});
    ASSERT_TRUE(prefix) << n;
    ASSERT_EQ(prefix->tile_count(), n);
  }
}

TEST(Timing, K600Examples) {
  Topology topology = Topology::k600();
  struct Case {
    std::uint16_t sender, receiver;
    std::int32_t latency;
    std::uint32_t direction;
  };
  // For 700 to 5 the ids are 1117 and 130 and the hop count is -46, hence direction 2; the latency
  // is 8 + 28 + 30 + 46 - 31 = 81.
  const Case cases[] = {{0, 1, -28, 1}, {700, 5, 81, 2}, {5, 700, -48, 1}, {780, 0, 112, 2}};
  for (const Case& c : cases) {
    std::uint16_t s = *topology.physical(c.sender);
    std::uint16_t r = *topology.physical(c.receiver);
    EXPECT_EQ(time_to_mux(s, r), c.latency) << c.sender << " to " << c.receiver;
    EXPECT_EQ(direction(s, r), c.direction) << c.sender << " to " << c.receiver;
  }
}

TEST(Timing, K600LatenciesSpanExactlyMinus78To112) {
  Topology topology = Topology::k600();
  // Zero is a usable start for both bounds because latencies of either sign occur.
  std::int32_t lowest = 0;
  std::int32_t highest = 0;
  for (std::uint16_t s : topology.table()) {
    for (std::uint16_t r : topology.table()) {
      if (s == r) continue;
      std::int32_t latency = time_to_mux(s, r);
      lowest = std::min(lowest, latency);
      highest = std::max(highest, latency);
    }
  }
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
}

}  // namespace
}  // namespace vez_exchange
