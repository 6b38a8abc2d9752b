#include "vez_codegen/exchange/slot_schedule.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vez_codegen/exchange/testing.hpp"

namespace vez_codegen::exchange {
namespace {

using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using Slots = std::vector<std::vector<std::uint32_t>>;

PendingTransfer transfer(std::uint16_t sender, std::uint32_t address, std::vector<TransferReceiver> receivers,
                         std::uint32_t words) {
  return PendingTransfer{sender, address, low::LowShardId{0}, 0, std::move(receivers), words};
}

// Transfer 0 writes tile 1; transfer 1 sends those bytes on (read after write); transfer 2 writes
// half of them again (write after write on 0, write after read on 1); transfer 3 touches other
// bytes of tile 1 and depends on nothing.
TEST(SlotSchedule, DependenciesFollowOverlappingBytesInTransferOrder) {
  std::vector<PendingTransfer> transfers{
      transfer(0, 0x60000, {{1, 0x70000}}, 4),
      transfer(1, 0x70000, {{2, 0x70000}}, 4),
      transfer(3, 0x60000, {{1, 0x70008}}, 2),
      transfer(1, 0x70010, {{4, 0x70000}}, 4),
  };
  EXPECT_EQ(transfer_dependencies(transfers, 5), (Edges{{0, 1}, {0, 2}, {1, 2}}));
  Slots slots = schedule_slots(transfers, 5);
  std::vector<std::uint32_t> slot_of(4);
  for (std::uint32_t s = 0; s < slots.size(); ++s) {
    for (std::uint32_t t : slots[s]) slot_of[t] = s;
  }
  EXPECT_LT(slot_of[0], slot_of[1]);
  EXPECT_LT(slot_of[1], slot_of[2]);
  // Readers of the same bytes do not depend on each other.
  std::vector<PendingTransfer> readers{transfer(0, 0x60000, {{1, 0x70000}}, 4), transfer(0, 0x60000, {{2, 0x70000}}, 4)};
  EXPECT_EQ(transfer_dependencies(readers, 3), Edges{});
  // ... but share their sender, so they take different slots.
  EXPECT_EQ(schedule_slots(readers, 3), (Slots{{0}, {1}}));
}

// Ready transfers go in by the largest key: tile load, receivers, words, lower sender, lower
// index. Each pair below competes for tile 0, so the winner takes slot 0.
TEST(SlotSchedule, PriorityTieBreaks) {
  struct Case {
    std::string name;
    std::vector<PendingTransfer> transfers;
    std::uint32_t first;
  };
  const std::vector<Case> cases{
      {"busier tiles", {transfer(0, 0x60000, {{1, 0x70000}}, 9), transfer(0, 0x61000, {{2, 0x70000}}, 1),
                        transfer(5, 0x60000, {{2, 0x71000}}, 1)},
       1},
      {"more receivers", {transfer(0, 0x60000, {{1, 0x70000}, {3, 0x70000}}, 1),
                          transfer(0, 0x61000, {{2, 0x70000}, {4, 0x70000}, {5, 0x70000}}, 1)},
       1},
      {"more words", {transfer(0, 0x60000, {{1, 0x70000}}, 1), transfer(0, 0x61000, {{2, 0x70000}}, 2)}, 1},
      {"lower sender", {transfer(1, 0x60000, {{0, 0x70000}}, 1), transfer(0, 0x61000, {{1, 0x71000}}, 1)}, 1},
      {"lower index", {transfer(0, 0x60000, {{1, 0x70000}}, 1), transfer(0, 0x61000, {{2, 0x70000}}, 1)}, 0},
  };
  for (const Case& c : cases) {
    Slots slots = schedule_slots(c.transfers, 6);
    ASSERT_FALSE(slots.empty()) << c.name;
    EXPECT_EQ(slots[0].front(), c.first) << c.name;
  }
}

TEST(SlotSchedule, NoTileTwiceInOneSlot) {
  EXPECT_EQ(schedule_slots({}, 4), Slots{});
  EXPECT_EQ(schedule_slots({transfer(0, 0x60000, {{1, 0x70000}}, 1)}, 4), (Slots{{0}}));
  // Tile 1 receives the first and sends the second; tiles 2 and 3 are free in slot 0.
  std::vector<PendingTransfer> transfers{transfer(0, 0x60000, {{1, 0x70000}}, 1),
                                         transfer(1, 0x61000, {{2, 0x70000}}, 1),
                                         transfer(3, 0x61000, {{2, 0x71000}}, 1)};
  Slots slots = schedule_slots(transfers, 4);
  for (const auto& slot : slots) {
    std::vector<int> uses(4, 0);
    for (std::uint32_t t : slot) {
      ++uses[transfers[t].sender_tile];
      for (const TransferReceiver& r : transfers[t].receivers) ++uses[r.tile];
    }
    for (int u : uses) EXPECT_LE(u, 1);
  }
  EXPECT_EQ(slots.size(), 2u);
}

// The slots taken can be kept per tile or per slot; both must hand out the very same slots, for
// narrow and wide transfers, tile counts on and off a word's bounds, repeated receivers and
// transfers that depend on each other through shared bytes.
TEST(SlotSchedule, OccupancyKeptPerSlotGivesTheSlotsKeptPerTile) {
  std::mt19937 random(20261227);
  for (const std::uint16_t tiles : {1, 2, 63, 64, 65, 130, 700}) {
    for (const std::size_t widest : {std::size_t{1}, std::size_t{4}, std::size_t{tiles}}) {
      std::uniform_int_distribution<std::uint32_t> tile(0, tiles - 1u);
      std::uniform_int_distribution<std::size_t> width(0, widest);
      // Few distinct addresses, so that many transfers overlap and depend on each other.
      std::uniform_int_distribution<std::uint32_t> address(0, 7);
      std::vector<PendingTransfer> transfers;
      const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 300)(random);
      for (std::size_t i = 0; i < count; ++i) {
        std::vector<TransferReceiver> receivers(width(random));
        for (TransferReceiver& r : receivers) r = {static_cast<std::uint16_t>(tile(random)), 0x70000 + 16 * address(random)};
        transfers.push_back(transfer(static_cast<std::uint16_t>(tile(random)), 0x60000 + 16 * address(random),
                                     std::move(receivers), 1 + address(random)));
      }
      const TileAccesses accesses(transfers, tiles);
      const Slots by_tile = schedule_slots(transfers, accesses, 3, SlotOccupancy::by_tile);
      EXPECT_EQ(schedule_slots(transfers, accesses, 3, SlotOccupancy::by_slot), by_tile)
          << tiles << " tiles, up to " << widest << " receivers";
      EXPECT_EQ(schedule_slots(transfers, accesses, 1, SlotOccupancy::automatic), by_tile);
    }
  }
}

// A transfer starts at 0 when all its tiles are idle, otherwise one cycle after its busiest tile.
TEST(SlotSchedule, StartsOneCycleAfterTheBusiestTile) {
  testing::Fixture f(4);
  low::LowShardId from = f.shard(0, 64, 0x60000);
  low::LowShardId other = f.shard(2, 64, 0x60000);
  low::LowShardId into = f.shard(1, 64, 0x70000);
  low::LowShardId into_again = f.shard(1, 64, 0x71000);
  low::LowShardId elsewhere = f.shard(3, 64, 0x70000);
  f.phase({{f.view(from), {f.view(into)}},
           {f.view(other), {f.view(into_again), f.view(elsewhere)}}});
  auto phases = f.lower();
  ASSERT_TRUE(phases) << vez_base::to_debug(phases.error());
  const PhysicalExchangePhase& p = (*phases)[0];
  // The multicast has more receivers, so it goes first, at cycle 0; the other waits for tile 1.
  ASSERT_EQ(p.activity[2].size(), 1u);
  EXPECT_EQ(p.activity[2][0].start, 0u);
  std::uint32_t busy = std::max({p.activity[2][0].end, p.activity[1][0].end, p.activity[3][0].end});
  ASSERT_EQ(p.activity[0].size(), 1u);
  EXPECT_EQ(p.activity[0][0].start, busy + 1);
  EXPECT_EQ(p.activity[1][1].start, busy + 1);
}

}  // namespace
}  // namespace vez_codegen::exchange
