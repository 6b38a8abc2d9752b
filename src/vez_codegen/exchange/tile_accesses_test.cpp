#include "vez_codegen/exchange/tile_accesses.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace vez_codegen::exchange {
namespace {

using Entry = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

std::vector<Entry> entries(std::span<const TileAccess> accesses) {
  std::vector<Entry> out;
  for (const TileAccess& a : accesses) out.emplace_back(a.address, a.words, a.transfer, a.position);
  return out;
}

// Tile 1 receives at addresses that differ in every byte, some of them twice with other lengths,
// and sends once; tile 2 receives in address order already. Each tile's address order holds the
// same accesses as its transfer order, by first byte and then length.
TEST(TileAccesses, AddressOrderHoldsEveryAccessByFirstByteThenLength) {
  std::vector<PendingTransfer> transfers;
  std::uint32_t address = 0x7A0000;
  for (std::uint32_t i = 0; i < 300; ++i) {
    address = address * 1103515245u + 12345u;
    const std::uint32_t at = i % 7 == 3 ? transfers[i - 3].receivers[0].address : (address >> 8) & 0xFFFFC;
    transfers.push_back(PendingTransfer{0, 0x60000 + 4 * i, low::LowShardId{i}, 0,
                                        {TransferReceiver{1, at}, TransferReceiver{2, 0x70000 + 64 * i}},
                                        1 + (i * 37) % 50});
  }
  transfers.push_back(PendingTransfer{1, 0x90000, low::LowShardId{300}, 0, {TransferReceiver{2, 0x50000}}, 8});
  for (const std::size_t workers : {1u, 3u}) {
    const TileAccesses accesses(transfers, 3, workers);
    for (std::uint16_t tile = 0; tile < 3; ++tile) {
      std::vector<Entry> expected = entries(accesses.of(tile));
      std::vector<Entry> sorted = entries(accesses.by_address(tile));
      ASSERT_EQ(sorted.size(), expected.size()) << tile;
      EXPECT_TRUE(std::ranges::is_sorted(sorted, {}, [](const Entry& e) { return std::pair(std::get<0>(e), std::get<1>(e)); }))
          << tile;
      std::ranges::sort(expected);
      std::ranges::sort(sorted);
      EXPECT_EQ(sorted, expected) << tile;
    }
  }
}

}  // namespace
}  // namespace vez_codegen::exchange
