// Frees large objects on threads of their own, so that taking apart a big graph of allocations
// overlaps the work that follows instead of holding it up.
#pragma once

#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vez_base {

class BackgroundRelease {
 public:
  BackgroundRelease() = default;
  BackgroundRelease(const BackgroundRelease&) = delete;
  BackgroundRelease& operator=(const BackgroundRelease&) = delete;
  // Waits until everything handed over is freed.
  ~BackgroundRelease() = default;

  // Takes `object` and frees it on another thread; where no thread can be started, here and now.
  template <class T>
  void release(T&& object) {
    using Held = std::decay_t<T>;
    Held held(std::forward<T>(object));
    try {
      threads_.emplace_back([owned = std::move(held)]() mutable { Held gone(std::move(owned)); });
    } catch (const std::system_error&) {
      // No thread: the object went with the closure that could not start, freed as it unwound.
    }
  }

 private:
  std::vector<std::jthread> threads_;
};

// Frees `object` on a thread nobody waits for: for what is given up on the way out of a call
// whose caller holds no `BackgroundRelease` for it. Where no thread can be started, here and now.
template <class T>
void release_detached(T&& object) {
  using Held = std::decay_t<T>;
  Held held(std::forward<T>(object));
  try {
    std::thread([owned = std::move(held)]() mutable { Held gone(std::move(owned)); }).detach();
  } catch (const std::system_error&) {
    // No thread: the object went with the closure that could not start, freed as it unwound.
  }
}

}  // namespace vez_base
