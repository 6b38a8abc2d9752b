// Work spread over a few threads without locks: indices are handed out by one atomic counter.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>

#include "vez_base/worker_pool.hpp"

#include <sched.h>

namespace vez_base {

// The hardware threads this process may run on: those of its CPU affinity mask (a process started
// under `taskset` gets only its own cores), at least 1.
inline std::size_t hardware_threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    if (const int count = CPU_COUNT(&allowed); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// A worker count for `count` independent tasks: one per hardware thread, at most one per task.
inline std::size_t worker_count(std::size_t count) {
  return std::clamp<std::size_t>(hardware_threads(), 1, std::max<std::size_t>(count, 1));
}

// Runs task(worker, index) for every index below `count` on up to `workers` threads, the calling
// thread being worker 0, on the process's worker pool. The first exception a task throws is
// rethrown once every thread has stopped.
template <class Task>
void parallel_indices(std::size_t count, std::size_t workers, Task&& task) {
  WorkerPool::shared().run(count, workers, task);
}

// Runs task(worker, index) for every index below `count` as parallel_indices does, but hands the
// indices out in runs of neighbours, about `runs_per_worker` runs per worker. For tasks that write
// records kept beside those of the neighbouring indices (a tile's shards among the next tile's):
// threads on neighbouring indices at once would pass the cache lines of those records back and
// forth on every write.
//
// `index_runs` says how many runs that is; run r holds the indices from count * r / runs up to
// count * (r + 1) / runs.
inline std::size_t index_runs(std::size_t count, std::size_t workers, std::size_t runs_per_worker) {
  if (workers <= 1) return 1;
  return std::clamp<std::size_t>(workers * runs_per_worker, 1, std::max<std::size_t>(count, 1));
}

// Runs per worker for walks over the card's tiles: tiles differ widely in their work, so one run
// per worker, or a few, leave most workers idle while the one holding the busiest tiles finishes.
inline constexpr std::size_t tile_runs_per_worker = 8;

template <class Task>
void parallel_index_runs(std::size_t count, std::size_t workers, std::size_t runs_per_worker, Task&& task) {
  const std::size_t runs = index_runs(count, workers, runs_per_worker);
  WorkerPool::shared().run(runs, workers, [&](std::size_t worker, std::size_t run) {
    for (std::size_t i = count * run / runs; i < count * (run + 1) / runs; ++i) task(worker, i);
  });
}

// Runs task(index) for every index below `count` on up to `workers` threads, the calling thread
// among them, for tasks that neither allocate nor throw. Its workers never touch the allocator on
// its behalf: a thread's first malloc or free makes it a malloc arena of its own, 64 MB of address
// space, which a process under a tight address-space limit cannot spare. The pool's helpers start
// without one, and the pool's bookkeeping allocates only on the calling thread. A helper that
// cannot be started leaves its indices to the others.
template <class Task>
void parallel_indices_unallocated(std::size_t count, std::size_t workers, Task&& task) noexcept {
  constexpr std::size_t most_workers = 64;
  workers = std::clamp<std::size_t>(workers, 1, std::min(std::max<std::size_t>(count, 1), most_workers));
  WorkerPool::shared().run(count, workers, [&](std::size_t, std::size_t i) { task(i); });
}

}  // namespace vez_base
