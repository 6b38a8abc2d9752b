#include "vez_base/worker_pool.hpp"

#include <chrono>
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
  static WorkerPool pool;
  return pool;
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
    if (job_ != nullptr || stopping_) return false;
    // A helper that cannot be started leaves its share to those that did.
    try {
      while (helpers_.size() + 1 < job.workers) helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
    }
    if (helpers_.empty()) return false;
    job_ = &job;
    offered_.store(++posted_, std::memory_order_release);
  }
  wake_.notify_all();
  return true;
}

void WorkerPool::retire(Job& job) {
  std::unique_lock lock(mutex_);
  job_ = nullptr;
  if (job.inside == 0) return;
  lock.unlock();
  // A helper touches nothing of the job once it has counted itself out.
  if (awake_until([&] { return job.inside.load(std::memory_order_acquire) == 0; })) return;
  lock.lock();
  left_.wait(lock, [&] { return job.inside == 0; });
}

void WorkerPool::help() {
  std::uint64_t joined = 0;
  std::unique_lock lock(mutex_);
  const auto offered = [&] { return stopping_ || (job_ != nullptr && posted_ != joined); };
  while (true) {
    if (!offered()) {
      // A call that ended before this helper came is one it can no longer join: wait for the next.
      if (job_ == nullptr) joined = posted_;
      lock.unlock();
      awake_until([&] {
        return offered_.load(std::memory_order_acquire) != joined || leaving_.load(std::memory_order_relaxed);
      });
      lock.lock();
    }
    wake_.wait(lock, offered);
    if (stopping_) return;
    joined = posted_;
    Job& job = *job_;
    if (job.seats >= job.workers) continue;
    const std::size_t worker = job.seats++;
    ++job.inside;
    lock.unlock();
    job.work(worker);
    lock.lock();
    if (--job.inside == 0) left_.notify_all();
  }
}

}  // namespace vez_base
