#include "vez_base/parallel_indices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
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

TEST(ParallelIndices, AThrowingTaskStopsTheRestAndRethrows) {
  std::atomic<int> ran{0};
  std::atomic<bool> thrown{false};
  EXPECT_THROW(parallel_indices(100000, 4,
                                [&](std::size_t, std::size_t i) {
                                  ++ran;
                                  if (i == 10) {
                                    thrown = true;
                                    throw std::logic_error("broken");
                                  }
                                  // Later indices wait for the throw, so a worker that is
                                  // scheduled late cannot let the others finish every index.
                                  while (i > 10 && !thrown) std::this_thread::yield();
                                }),
               std::logic_error);
  EXPECT_LT(ran.load(), 100000);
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
