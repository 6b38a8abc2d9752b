/*
 * Checks how parallel_try_map picks its worker count, orders its results, chooses between errors,
 * hands out items and passes on an exception. Where one item has to wait for another, the
 * callbacks share atomics, so the order of events is forced and not left to timing.
 */
#include "vez_codegen/package/parallel_try_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>

namespace vez_codegen::package {
namespace {

TEST(ParallelTryMap, WorksTheTilesOnAtMost32Workers) {
  struct Case {
    std::size_t items;
    std::optional<std::size_t> processors;
    std::size_t expected;
  };
  // The smallest of item count, processor count and 32 wins: 1472 items on 64 processors give 32,
  // 3 items on 8 give 3, and an unknown processor count gives 1.
  const Case cases[] = {
      {0, 8, 0},     {1472, 64, 32},  {1472, std::nullopt, 1}, {3, 8, 3},
      {100, 32, 32}, {100, 200, 32},  {1472, 8, 8},            {1472, 15, 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tile_workers(c.items, c.processors), c.expected) << c.items << " items";
  }
}

TEST(ParallelTryMap, KeepsItemOrderForEveryProcessorCount) {
  std::vector<std::uint16_t> tiles(1472);
  // Filled from the back, the tiles run from 1471 down to 0, so a mix-up of position and tile
  // number changes the results.
  std::iota(tiles.rbegin(), tiles.rend(), std::uint16_t{0});
  for (std::optional<std::size_t> processors : {std::optional<std::size_t>{}, std::optional<std::size_t>{1},
                                                std::optional<std::size_t>{7}, std::optional<std::size_t>{64}}) {
    auto mapped = parallel_try_map(
        tiles, [](std::size_t position, std::uint16_t tile) -> std::expected<std::size_t, std::string> {
          // Tile numbers stay below 10000, so each result names one pair: position 2 holds tile
          // 1469 and gives 21469.
          return position * 10000 + tile;
        },
        processors);
    ASSERT_TRUE(mapped.has_value());
    ASSERT_EQ(mapped->size(), tiles.size());
    for (std::size_t i = 0; i < tiles.size(); ++i) EXPECT_EQ((*mapped)[i], i * 10000 + tiles[i]);
  }
  // No items means no workers; the outcome is an empty vector, not an error.
  auto empty = parallel_try_map(std::span<const std::uint16_t>{},
                                [](std::size_t, std::uint16_t) -> std::expected<int, std::string> { return 1; });
  EXPECT_EQ(empty, std::vector<int>{});
}

TEST(ParallelTryMap, LowestFailingPositionWinsAndEveryTileStillRuns) {
  std::vector<std::uint16_t> tiles(1472);
  std::iota(tiles.begin(), tiles.end(), std::uint16_t{0});
  std::vector<std::atomic<int>> visits(tiles.size());
  std::atomic<bool> late_failed{false};
  auto mapped = parallel_try_map(
      tiles,
      [&](std::size_t position, std::uint16_t) -> std::expected<int, std::string> {
        visits[position].fetch_add(1);
        if (position == 900) {
          late_failed = true;
          return std::unexpected(std::string("tile 900"));
        }
        // This worker is held here while the other seven go on to position 900. With a single
        // worker the wait would never end.
        if (position == 10) {
          // Fail in time after 900 has failed, from a lower position.
          while (!late_failed) std::this_thread::yield();
          return std::unexpected(std::string("tile 10"));
        }
        return 0;
      },
      8);
  ASSERT_FALSE(mapped.has_value());
  EXPECT_EQ(mapped.error(), "tile 10");
  // A returned error is only stored and does not stop the hand-out, so each position is visited
  // exactly once.
  for (const auto& count : visits) EXPECT_EQ(count.load(), 1);
}

TEST(ParallelTryMap, ASlowItemDoesNotHoldUpTheItemsAfterIt) {
  // One tile costs far more than the rest: the others must go on without it, however the items
  // are numbered, rather than queue behind it on its thread.
  for (const std::size_t slow : {std::size_t{0}, std::size_t{37}, std::size_t{699}}) {
    // Two processors is the tightest case: one worker is held by the slow item and the other must
    // do the remaining 699.
    for (const std::size_t processors : {2, 3, 8}) {
      std::vector<std::uint16_t> tiles(700, 0);
      std::atomic<std::size_t> done{0};
      auto mapped = parallel_try_map(
          tiles,
          [&](std::size_t position, std::uint16_t) -> std::expected<bool, std::string> {
            if (position != slow) {
              done.fetch_add(1);
              return true;
            }
            // The deadline turns a stall into a false result, and so into a failed expectation,
            // where the test would otherwise hang.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (done.load() < tiles.size() - 1) {
              if (std::chrono::steady_clock::now() > deadline) return false;
              std::this_thread::yield();
            }
            return true;
          },
          processors);
      ASSERT_TRUE(mapped.has_value());
      EXPECT_TRUE((*mapped)[slow]) << "slow item " << slow << " on " << processors << " processors waited alone";
    }
  }
}

TEST(ParallelTryMap, AWorkerExceptionIsRaisedOnTheCallingThread) {
  std::vector<std::uint16_t> tiles(64, 0);
  EXPECT_THROW(parallel_try_map(
                   tiles,
                   [](std::size_t position, std::uint16_t) -> std::expected<int, std::string> {
                     // The error at position 3 comes earlier in item order, yet the exception
                     // wins, because stored exceptions are rethrown before the results are
                     // scanned.
                     if (position == 40) throw std::logic_error("broken invariant");
                     if (position == 3) return std::unexpected(std::string("error"));
                     return 0;
                   },
                   8),
               std::logic_error);
}

}  // namespace
}  // namespace vez_codegen::package
