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
  // Each task takes a while, so that the rest could only all run if the throw were not heeded for
  // seconds, not merely if its thread lost its core for a moment.
  EXPECT_THROW(pool.run(10000, 4,
                        [&](std::size_t, std::size_t i) {
                          ++ran;
                          if (i == 50) throw std::logic_error("broken");
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }),
               std::logic_error);
  EXPECT_LT(ran.load(), 10000u);
  std::atomic<std::size_t> after{0};
  pool.run(1000, 4, [&](std::size_t, std::size_t) { ++after; });
  EXPECT_EQ(after.load(), 1000u);
}

// Calls made from inside a task, or from other threads at once, run every index once, each with
// worker numbers of its own.
TEST(WorkerPool, NestedAndConcurrentCallsFinish) {
  WorkerPool pool;
  std::vector<std::atomic<int>> inner(64 * 10);
  std::atomic<bool> bad_number{false};
  pool.run(64, 4, [&](std::size_t, std::size_t outer) {
    pool.run(10, 4, [&](std::size_t worker, std::size_t i) {
      if (worker >= 4) bad_number = true;
      ++inner[outer * 10 + i];
    });
  });
  for (std::size_t i = 0; i < inner.size(); ++i) ASSERT_EQ(inner[i].load(), 1) << i;
  EXPECT_FALSE(bad_number.load());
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

// A call made while another holds helpers gets helpers too: the first call's tasks all wait until
// the second has run a task off its calling thread, which never happens if it must run alone.
TEST(WorkerPool, ACallMadeWhileAnotherRunsGetsHelpersOfItsOwn) {
  WorkerPool pool;
  std::atomic<bool> second_helped{false};
  const auto waited_enough = [start = std::chrono::steady_clock::now()] {
    return std::chrono::steady_clock::now() - start > std::chrono::seconds(20);
  };
  std::jthread first([&] {
    pool.run(2, 2, [&](std::size_t, std::size_t) {
      while (!second_helped && !waited_enough()) std::this_thread::yield();
    });
  });
  const auto caller = std::this_thread::get_id();
  pool.run(1000, 3, [&](std::size_t, std::size_t) {
    if (std::this_thread::get_id() != caller) second_helped = true;
    while (!second_helped && !waited_enough()) std::this_thread::yield();
  });
  first.join();
  EXPECT_TRUE(second_helped.load());
}

}  // namespace
}  // namespace vez_base
