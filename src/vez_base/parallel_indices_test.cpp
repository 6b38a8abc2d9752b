#include "vez_base/parallel_indices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vez_base {
namespace {

TEST(ParallelIndices, EveryIndexRunsOnceOnAValidWorker) {
  for (const std::size_t workers : {1u, 3u, 64u}) {
    std::vector<std::atomic<int>> runs(1000);
    std::atomic<bool> bad_worker{false};
    const std::size_t used = std::min<std::size_t>(workers, runs.size());
    parallel_indices(runs.size(), workers, [&](std::size_t worker, std::size_t i) {
      if (worker >= used) bad_worker = true;
      ++runs[i];
    });
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i << " with " << workers;
    EXPECT_FALSE(bad_worker.load());
  }
  parallel_indices(0, 4, [](std::size_t, std::size_t) { FAIL() << "no index to run"; });
}

// A throw stops the handing out of indices: a call whose every task would run a million times
// ends far short of that, and what comes out is the exception thrown, whichever worker threw it.
TEST(ParallelIndices, AThrowingTaskStopsTheRestAndRethrows) {
  for (const std::size_t workers : {2u, 4u, 9u}) {
    constexpr std::size_t count = 1'000'000;
    std::atomic<std::size_t> ran{0};
    try {
      parallel_indices(count, workers, [&](std::size_t, std::size_t i) {
        ++ran;
        if (i == 100) throw std::logic_error("first");
      });
      ADD_FAILURE() << "nothing thrown with " << workers << " workers";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "first") << workers << " workers";
    }
    EXPECT_LT(ran.load(), count) << workers << " workers";
  }
  // When many throw, one of their exceptions comes out.
  try {
    parallel_indices(10000, 8, [&](std::size_t, std::size_t i) { throw std::runtime_error(std::to_string(i)); });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_LT(std::stoul(e.what()), 10000u);
  }
  // On one thread the stop is immediate.
  std::size_t ran = 0;
  EXPECT_THROW(parallel_indices(100, 1,
                                [&](std::size_t, std::size_t i) {
                                  ++ran;
                                  if (i == 10) throw std::logic_error("broken");
                                }),
               std::logic_error);
  EXPECT_EQ(ran, 11u);
}

// Each run is a stretch of neighbouring indices walked in order by one worker, and together the
// runs cover every index once, however the count, the workers and the runs per worker compare.
TEST(ParallelIndexRuns, EveryIndexRunsOnceInStretchesOfNeighbours) {
  for (const std::size_t workers : {1u, 3u, 8u}) {
    for (const std::size_t count : {0u, 1u, 5u, 23u, 1472u}) {
      for (const std::size_t runs_per_worker : {1u, 8u}) {
        std::vector<std::atomic<int>> runs(count);
        std::vector<std::size_t> worker_of(count);
        std::vector<std::size_t> order(count);
        std::atomic<std::size_t> step{0};
        parallel_index_runs(count, workers, runs_per_worker, [&](std::size_t worker, std::size_t i) {
          ++runs[i];
          worker_of[i] = worker;
          order[i] = step++;
        });
        const auto context = [&] { return std::to_string(count) + " over " + std::to_string(workers) + "x" +
                                          std::to_string(runs_per_worker); };
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << i << " of " << context();
        // Within a run, one worker walks the next index after this one.
        std::size_t stretches = 0;
        for (std::size_t i = 0; i < count; ++i) {
          if (i == 0 || worker_of[i] != worker_of[i - 1] || order[i] < order[i - 1]) ++stretches;
        }
        EXPECT_LE(stretches, std::max<std::size_t>(1, workers * runs_per_worker)) << context();
      }
    }
  }
}

TEST(ParallelIndicesUnallocated, EveryIndexRunsOnceOnEveryWorkerCount) {
  for (const std::size_t workers : {1u, 3u, 8u, 64u, 500u}) {
    for (const std::size_t count : {0u, 1u, 7u, 1000u}) {
      std::vector<std::atomic<int>> runs(count);
      parallel_indices_unallocated(count, workers, [&](std::size_t i) { ++runs[i]; });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << i << " of " << count << " with " << workers;
    }
  }
}

// Under `taskset -c 0-7` a process has 8 hardware threads, whatever the machine has.
TEST(ParallelIndices, HardwareThreadsFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t pinned = hardware_threads();
  const std::size_t workers = worker_count(100);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(workers, 1u);
  EXPECT_EQ(hardware_threads(), static_cast<std::size_t>(CPU_COUNT(&saved)));
}

}  // namespace
}  // namespace vez_base
