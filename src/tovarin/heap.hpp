// How the program has the C heap hold its memory. A run allocates and frees hundreds of
// megabytes on many threads at once: grown a few pages at a time, each thread's arena changes the
// process's mappings at every step, and each change holds up every thread faulting pages in.
#pragma once

#include <optional>
#include <utility>

namespace tovarin {

// Has every arena made afterwards grow in steps of 64 MiB, and keep as much free at its top when
// it shrinks. Called before the first thread starts.
void tune_heap();

// Hands the free pages of every arena back to the system. Pages freed beneath blocks that are
// still in use stay resident until then.
void return_free_heap();

// Holds an object until it goes, then returns the free heap: for a large graph of allocations
// freed while other work allocates, whose pages would otherwise stay resident beneath the newer
// blocks. A holder that was moved from holds nothing.
template <class T>
class ReturnedWhenFreed {
 public:
  explicit ReturnedWhenFreed(T&& object) : object_(std::move(object)) {}
  ReturnedWhenFreed(ReturnedWhenFreed&& other) noexcept : object_(std::exchange(other.object_, std::nullopt)) {}
  ReturnedWhenFreed& operator=(ReturnedWhenFreed&&) = delete;
  ~ReturnedWhenFreed() {
    if (!object_) return;
    object_.reset();
    return_free_heap();
  }

 private:
  std::optional<T> object_;
};

}  // namespace tovarin
