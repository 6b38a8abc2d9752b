// Work spread over a few threads without locks: indices are handed out by one atomic counter.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <pthread.h>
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

namespace detail {
struct UnallocatedRun {
  std::atomic<std::size_t> next{0};
  std::size_t count = 0;
  void (*call)(void*, std::size_t) = nullptr;
  void* task = nullptr;
  void run() {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) call(task, i);
  }
};
inline void* run_unallocated(void* run) {
  static_cast<UnallocatedRun*>(run)->run();
  return nullptr;
}
}  // namespace detail

// Runs task(index) for every index below `count` on up to `workers` threads, the calling thread
// among them, for tasks that neither allocate nor throw. Its threads never touch the allocator: a
// thread's first malloc or free makes it a malloc arena of its own, 64 MB of address space, which a
// process under a tight address-space limit cannot spare. A thread that cannot be started leaves
// its indices to the others.
template <class Task>
void parallel_indices_unallocated(std::size_t count, std::size_t workers, Task&& task) noexcept {
  constexpr std::size_t most_workers = 64;
  workers = std::clamp<std::size_t>(workers, 1, std::min(std::max<std::size_t>(count, 1), most_workers));
  detail::UnallocatedRun run;
  run.count = count;
  run.task = &task;
  run.call = [](void* t, std::size_t i) { (*static_cast<std::remove_reference_t<Task>*>(t))(i); };
  pthread_t threads[most_workers];
  std::size_t started = 0;
  while (started + 1 < workers && pthread_create(&threads[started], nullptr, detail::run_unallocated, &run) == 0) {
    ++started;
  }
  run.run();
  for (std::size_t t = 0; t < started; ++t) pthread_join(threads[t], nullptr);
}

}  // namespace vez_base
