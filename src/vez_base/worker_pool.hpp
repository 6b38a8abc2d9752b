// Threads kept for work that is handed out many times a second, such as every step of the
// simulated card or of the build: starting and ending threads for each step costs more than many
// a step, and each ending thread gives its stack's pages back to the kernel, to fault them in
// again in the next.
//
// `run` gives task(worker, index) for every index below `count` on up to `workers` threads, the
// calling thread being worker 0 and every worker number below `workers`; the first exception a
// task throws is rethrown once every thread has left the call. The pool grows to the most workers
// any call asked for, never beyond, so it holds no more threads (nor their stacks and malloc
// arenas) than starting them per call would. Calls made at once, from other threads or from
// inside a task, share the helpers: a helper joins the oldest call that has a free seat, so no
// call waits on another's work, and each caller works on its own call until it is done.
// Helpers between calls, and a caller waiting for helpers to leave, stay awake a little before
// they sleep: the card hands out its steps within a fraction of a millisecond of each other, and
// waking a sleeping thread takes about as long as a step.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace vez_base {

class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // The process's pool.
  static WorkerPool& shared();

  template <class Task>
  void run(std::size_t count, std::size_t workers, Task&& task) {
    Job job;
    job.count = count;
    job.workers = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(count, 1));
    // A const task comes back const through `call`.
    job.task = const_cast<void*>(static_cast<const void*>(&task));
    job.call = [](void* t, std::size_t worker, std::size_t index) {
      (*static_cast<std::remove_reference_t<Task>*>(t))(worker, index);
    };
    const bool shared = job.workers > 1 && post(job);
    job.work(0);
    if (shared) retire(job);
    if (job.failure) std::rethrow_exception(job.failure);
  }

 private:
  struct Job {
    std::size_t count = 0;
    std::size_t workers = 1;
    void* task = nullptr;
    void (*call)(void*, std::size_t, std::size_t) = nullptr;
    std::atomic<std::size_t> next{0};
    std::size_t seats = 1;     // worker numbers handed out, the caller's 0 first; under the mutex
    std::atomic<std::size_t> inside{0};  // helpers working on the job; changed under the mutex
    Job* later = nullptr;      // the next open job, under the mutex
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // written by the one thread that sets `failed`

    bool wants_helper() const { return seats < workers && next.load(std::memory_order_relaxed) < count; }
    void work(std::size_t worker) {
      try {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) call(task, worker, i);
      } catch (...) {
        next.store(count);
        if (!failed.exchange(true)) failure = std::current_exception();
      }
    }
  };

  // Opens the job to the helpers, starting those it lacks; false when there is no helper at all.
  // It allocates nothing but the helpers it starts, so that callers which must not touch the
  // allocator from their workers can use the pool.
  bool post(Job& job);
  // Closes the job to helpers and waits for those inside it.
  void retire(Job& job);
  Job* open_seat();
  void help();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable left_;
  Job* oldest_ = nullptr;  // the open jobs, oldest first, linked through `later`
  std::atomic<std::uint64_t> offered_{0};  // jobs posted so far, for helpers that wait awake
  std::atomic<bool> leaving_{false};       // `stopping_`, likewise
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace vez_base
