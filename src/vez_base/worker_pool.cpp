#include "vez_base/worker_pool.hpp"

#include <new>
#include <system_error>

namespace vez_base {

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
  }
  wake_.notify_all();
  return true;
}

void WorkerPool::retire(Job& job) {
  std::unique_lock lock(mutex_);
  Job** place = &oldest_;
  while (*place != &job) place = &(*place)->later;
  *place = job.later;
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
    Job* job = nullptr;
    wake_.wait(lock, [&] { return stopping_ || (job = open_seat()) != nullptr; });
    if (stopping_) return;
    const std::size_t worker = job->seats++;
    ++job->inside;
    lock.unlock();
    job->work(worker);
    lock.lock();
    if (--job->inside == 0) left_.notify_all();
  }
}

}  // namespace vez_base
