#include "sim/card/tile/tile_memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace vez_sim {
namespace {

// Whether the pages of [address, address + bytes) are mapped in this process.
bool mapped(const std::uint8_t* address, std::size_t bytes) {
  return msync(const_cast<std::uint8_t*>(address), bytes, MS_ASYNC) == 0;
}

std::uint32_t marker(std::size_t tile) { return 0xA5000000u | static_cast<std::uint32_t>(tile); }

// Windows made one after another usually lie side by side, so random subsets of them give up
// runs of neighbours of every length as well as single windows between kept ones.
TEST(TileMemory, GivenUpWindowsAreUnmappedAndTheOthersKeepTheirBytes) {
  std::mt19937 random(34);
  for (bool poison : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      const std::size_t count = 1 + random() % 24;
      std::vector<TileMemory> tiles;
      for (std::size_t t = 0; t < count; ++t) tiles.emplace_back(poison);
      const std::uint32_t first = tile_memory_start, last = tile_memory_end - 4;
      for (std::size_t t = 0; t < count; ++t) {
        ASSERT_TRUE(tiles[t].store32(first, marker(t)));
        ASSERT_TRUE(tiles[t].store32(last, marker(t)));
      }
      std::vector<std::uint8_t*> given_up;
      std::vector<bool> gone(count);
      for (std::size_t t = 0; t < count; ++t) {
        if (random() % 2 == 0) continue;
        gone[t] = true;
        given_up.push_back(tiles[t].give_up_window());
        ASSERT_NE(given_up.back(), nullptr);
        EXPECT_FALSE(tiles[t].allocated());
      }
      given_up.push_back(TileMemory(poison).give_up_window());  // a tile that never made one
      EXPECT_EQ(given_up.back(), nullptr);
      std::shuffle(given_up.begin(), given_up.end(), random);
      TileMemory::unmap_windows(given_up);
      for (const std::uint8_t* window : given_up) {
        if (window != nullptr) {
          EXPECT_FALSE(mapped(window, tile_memory_bytes));
        }
      }
      for (std::size_t t = 0; t < count; ++t) {
        if (gone[t]) continue;
        ASSERT_TRUE(mapped(tiles[t].window().data(), tile_memory_bytes)) << t;
        EXPECT_EQ(tiles[t].load32(first), marker(t));
        EXPECT_EQ(tiles[t].load32(last), marker(t));
      }
    }
  }
}

// A tile whose window was given up starts again from a fresh window, poisoned or zeroed.
TEST(TileMemory, AWindowGivenUpIsFreshOnItsNextUse) {
  for (bool poison : {false, true}) {
    TileMemory memory(poison);
    const std::uint32_t fresh = poison ? 0x7E007E00u : 0u;
    ASSERT_TRUE(memory.store32(0x50000, 0x12345678));
    TileMemory::unmap_windows({memory.give_up_window()});
    EXPECT_EQ(memory.load32(0x50000), fresh);
    EXPECT_EQ(memory.load32(tile_memory_end - 4), fresh);
  }
}

}  // namespace
}  // namespace vez_sim
