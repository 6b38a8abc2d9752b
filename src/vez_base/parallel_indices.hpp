// Work spread over a few threads without locks: indices are handed out by one atomic counter.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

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
// thread being worker 0. The first exception a task throws is rethrown once every thread has stopped.
template <class Task>
void parallel_indices(std::size_t count, std::size_t workers, Task&& task) {
  workers = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(count, 1));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // written by the one thread that sets `failed`, read after the joins
  auto run = [&](std::size_t worker) {
    try {
      for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(worker, i);
    } catch (...) {
      next.store(count);
      if (!failed.exchange(true)) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    // A thread that cannot be started (a process under a tight address-space or thread limit)
    // leaves its indices to those that did start.
    try {
      for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(run, w);
    } catch (const std::system_error&) {
    }
    run(0);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vez_base
