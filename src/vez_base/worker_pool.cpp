#include "vez_base/worker_pool.hpp"

#include <chrono>
#include <new>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vez_base {

namespace {

// Longer than the card's serial work between two steps (a quarter of a millisecond on average),
// and short against anything the process does without the pool.
constexpr auto stay_awake = std::chrono::microseconds(2000);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Whether `done` came true within `stay_awake`, asked over and over meanwhile.
template <class Done>
bool awake_until(Done&& done) {
  const auto give_up = std::chrono::steady_clock::now() + stay_awake;
  while (true) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      relax();
    }
    if (std::chrono::steady_clock::now() >= give_up) return false;
    // Other threads of the process (the check's, or one freeing the build) may wait for this
    // core, and for a lock one of them holds: they get it meanwhile.
    std::this_thread::yield();
  }
}

}  // namespace

WorkerPool& WorkerPool::shared() {
  // Never destroyed: a thread nobody waits for (a detached release) may still hand out work while
  // the process's statics are torn down on the way out, and the helpers end with the process.
  static WorkerPool* const pool = new WorkerPool;
  return *pool;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    leaving_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

bool WorkerPool::post(Job& job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // A helper that cannot be started, nor even listed, leaves its share to those that did start.
    try {
      while (helpers_.size() + 1 < job.workers) helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    if (helpers_.empty()) return false;
    Job** end = &oldest_;
    while (*end != nullptr) end = &(*end)->later;
    *end = &job;
    offered_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  return true;
}

void WorkerPool::retire(Job& job) {
  std::unique_lock lock(mutex_);
  Job** place = &oldest_;
  while (*place != &job) place = &(*place)->later;
  *place = job.later;
  if (job.inside == 0) return;
  lock.unlock();
  // A helper touches nothing of the job once it has counted itself out.
  if (awake_until([&] { return job.inside.load(std::memory_order_acquire) == 0; })) return;
  lock.lock();
  left_.wait(lock, [&] { return job.inside == 0; });
}

WorkerPool::Job* WorkerPool::open_seat() {
  for (Job* job = oldest_; job != nullptr; job = job->later) {
    if (job->wants_helper()) return job;
  }
  return nullptr;
}

void WorkerPool::help() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (stopping_) return;
    Job* job = open_seat();
    if (job == nullptr) {
      // Only a job posted from now on can have a free seat: seats are never given back. One that
      // is full by the time this helper looks sends it back to wait awake for the next.
      const std::uint64_t seen = offered_.load(std::memory_order_relaxed);
      lock.unlock();
      const bool offered = awake_until([&] {
        return offered_.load(std::memory_order_acquire) != seen || leaving_.load(std::memory_order_relaxed);
      });
      lock.lock();
      if (offered) continue;
      wake_.wait(lock, [&] { return stopping_ || (job = open_seat()) != nullptr; });
      if (stopping_) return;
    }
    const std::size_t worker = job->seats++;
    ++job->inside;
    lock.unlock();
    job->work(worker);
    lock.lock();
    if (--job->inside == 0) left_.notify_all();
  }
}

}  // namespace vez_base
