#include <gtest/gtest.h>

#include "tovarin/debug_card_testing.hpp"
#include "tovarin/exchange_stress/stress_package.hpp"
#include "vez_base/format.hpp"
#include "vez_exchange/topology.hpp"

namespace tovarin::exchange_stress {
namespace {

struct StoppedCard {
  testing::DebugCard card;
  std::vector<std::uint16_t> physical;

  StoppedCard() {
    const auto topology = vez_exchange::Topology::k600();
    for (std::uint16_t slot = 0; slot < stress_tile_count; ++slot) {
      physical.push_back(topology.table()[slot]);
      card.set(physical.back(), 1, 0, 0x4C200);  // running outside every row
    }
  }
  void stop(std::uint16_t slot, std::uint32_t pc) { card.set(physical[slot], 2, 0, pc); }
};

StressPackage package_with_rows() {
  StressPackage package;
  package.rows = {{0x5C000, 0x5C040}, {0x5C040, 0x5C0A0}, {0x5C0A0, 0x5C100}};
  package.transfers = {
      {0, 1, {2}, 4, 0x60000, {0x60010}},
      {1, 3, {7, 12}, 16, 0x60100, {0x60200, 0x60300}},
      {1, 12, {3}, 1, 0x60400, {0x60500}},
      {2, 5, {6}, 2, 0x60600, {0x60700}},
  };
  return package;
}

TEST(StressFailureReport, NamesTilesStoppedInRowsAndTheirCases) {
  StoppedCard stopped;
  stopped.stop(7, 0x5C09C);   // last word of row 1
  stopped.stop(3, 0x5C040);   // the end of row 0 is the start of row 1
  stopped.stop(12, 0x5C050);  // a third tile in row 1
  stopped.stop(20, 0x60000);  // past the last row: not reported
  stopped.card.tile(stopped.physical[9]).tdi_fails = true;  // unreadable: skipped
  stopped.stop(9, 0x5C000);
  const auto text = package_with_rows().failure_context(stopped.card.device());
  const auto& p = stopped.physical;
  EXPECT_EQ(text, vez_base::format("random exchange failure; stoppedRows=[(3, {}, 1, 376896), (7, {}, 1, 376988), "
                                   "(12, {}, 1, 376912)]; transfers=[(1, 3, [7, 12], 16, 393472, [393728, 393984]), "
                                   "(1, 12, [3], 1, 394240, [394496])]",
                                   p[3], p[7], p[12]));
}

TEST(StressFailureReport, NothingInARowGivesEmptyLists) {
  StoppedCard stopped;
  stopped.stop(0, 0x5BFFC);
  EXPECT_EQ(package_with_rows().failure_context(stopped.card.device()),
            "random exchange failure; stoppedRows=[]; transfers=[]");
  // Running tiles are stopped for the read and left running.
  EXPECT_EQ(stopped.card.tile(stopped.physical[1]).run_state, 1u);
}

}  // namespace
}  // namespace tovarin::exchange_stress
