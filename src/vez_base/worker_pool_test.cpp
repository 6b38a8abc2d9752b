#include "vez_base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vez_base {
namespace {

TEST(WorkerPool, EveryIndexRunsOnceOnADistinctWorkerNumber) {
  WorkerPool pool;
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    const std::size_t count = random() % 300;
    const std::size_t workers = 1 + random() % 9;
    std::vector<std::atomic<int>> runs(count);
    std::vector<std::atomic<std::thread::id>> thread_of(workers);
    std::atomic<bool> shared_number{false};
    std::atomic<bool> bad_number{false};
    pool.run(count, workers, [&](std::size_t worker, std::size_t i) {
      if (worker >= workers) {
        bad_number = true;
        return;
      }
      // One worker number belongs to one thread for the whole call.
      std::thread::id none;
      if (!thread_of[worker].compare_exchange_strong(none, std::this_thread::get_id()) &&
          none != std::this_thread::get_id()) {
        shared_number = true;
      }
      ++runs[i];
    });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << i << " of " << count;
    EXPECT_FALSE(bad_number.load());
    EXPECT_FALSE(shared_number.load());
  }
}

// Helpers wait for the next call awake for a while and then asleep; a caller waits for helpers to
// leave awake and then asleep. Calls after pauses shorter and longer than those while find every
// index run, and every task's plain writes seen, when they return.
TEST(WorkerPool, CallsAfterPausesOfAnyLengthSeeEveryTaskDone) {
  WorkerPool pool;
  std::mt19937 random(11);
  for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(200), std::chrono::microseconds(3000)}) {
    for (int round = 0; round < 30; ++round) {
      const std::size_t count = 1 + random() % 64;
      std::vector<std::size_t> done(count, 0);
      // Some tasks run long, so that the caller is left waiting for helpers still inside.
      const std::size_t slow = random() % count;
      const auto slow_for = std::chrono::microseconds(random() % 2 == 0 ? 50 : 1500);
      pool.run(count, 8, [&](std::size_t, std::size_t i) {
        if (i == slow) std::this_thread::sleep_for(slow_for);
        done[i] = i + 1;
      });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(done[i], i + 1) << i << " of " << count;
      std::this_thread::sleep_for(pause);
    }
  }
}

TEST(WorkerPool, TheFirstExceptionComesOutAndTheNextCallRuns) {
  WorkerPool pool;
  std::atomic<std::size_t> ran{0};
  EXPECT_THROW(pool.run(10000, 4,
                        [&](std::size_t, std::size_t i) {
                          ++ran;
                          if (i == 50) throw std::logic_error("broken");
                        }),
               std::logic_error);
  EXPECT_LT(ran.load(), 10000u);
  std::atomic<std::size_t> after{0};
  pool.run(1000, 4, [&](std::size_t, std::size_t) { ++after; });
  EXPECT_EQ(after.load(), 1000u);
}

// A call made from inside a task, or from another thread while the pool is busy, still runs
// every index (on its own thread) instead of waiting for helpers that are taken.
TEST(WorkerPool, NestedAndConcurrentCallsFinish) {
  WorkerPool pool;
  std::atomic<std::size_t> inner{0};
  pool.run(64, 4, [&](std::size_t, std::size_t) {
    pool.run(10, 4, [&](std::size_t worker, std::size_t) {
      EXPECT_EQ(worker, 0u);
      ++inner;
    });
  });
  EXPECT_EQ(inner.load(), 640u);
  std::atomic<std::size_t> total{0};
  std::vector<std::jthread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < 50; ++r) pool.run(100, 3, [&](std::size_t, std::size_t) { ++total; });
    });
  }
  callers.clear();
  EXPECT_EQ(total.load(), 4u * 50u * 100u);
}

}  // namespace
}  // namespace vez_base
