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

}  // namespace
}  // namespace vez_base
