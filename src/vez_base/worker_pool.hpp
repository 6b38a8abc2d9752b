// Threads kept for work that is handed out many times a second, such as every step of the
// simulated card: starting and ending threads for each step costs more there than the step.
//
// `run` has the contract of `parallel_indices`: task(worker, index) for every index below
// `count` on up to `workers` threads, the calling thread being worker 0 and every worker number
// below `workers`; the first exception a task throws is rethrown once every thread has left the
// call. The pool grows to the most workers any call asked for, never beyond, so it holds no more
// threads (nor their stacks and malloc arenas) than starting them per call would. A call that
// finds the pool busy with another call, a nested one included, runs on its calling thread alone.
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
    job.task = &task;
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
    std::size_t seats = 1;   // worker numbers handed out, the caller's 0 first; under the mutex
    std::atomic<std::size_t> inside{0};  // helpers working on the job; changed under the mutex
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // written by the one thread that sets `failed`

    void work(std::size_t worker) {
      try {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) call(task, worker, i);
      } catch (...) {
        next.store(count);
        if (!failed.exchange(true)) failure = std::current_exception();
      }
    }
  };

  // Offers the job to the helpers, starting those it lacks; false when another job holds them.
  bool post(Job& job);
  // Closes the job to helpers and waits for those inside it.
  void retire(Job& job);
  void help();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable left_;
  Job* job_ = nullptr;
  std::uint64_t posted_ = 0;  // jobs posted so far: a helper joins each one once at most
  std::atomic<std::uint64_t> offered_{0};  // posted_, for helpers that wait awake
  std::atomic<bool> leaving_{false};       // stopping_, likewise
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace vez_base
