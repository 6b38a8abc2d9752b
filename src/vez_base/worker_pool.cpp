#include "vez_base/worker_pool.hpp"

#include <system_error>

namespace vez_base {

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool;
  return pool;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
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
    ++posted_;
  }
  wake_.notify_all();
  return true;
}

void WorkerPool::retire(Job& job) {
  std::unique_lock lock(mutex_);
  job_ = nullptr;
  left_.wait(lock, [&] { return job.inside == 0; });
}

void WorkerPool::help() {
  std::uint64_t joined = 0;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || (job_ != nullptr && posted_ != joined); });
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
