/*
 * Checks, through a destructor that records its thread, that each object handed over is freed once
 * and not on the caller's thread. The first test relies on the owner's destructor joining its
 * threads; the second has nothing to join and polls a counter.
 */
#include "vez_base/background_release.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace vez_base {
namespace {

// Notes the thread its destructor ran on.
struct Witness {
  std::atomic<int>* freed;
  std::vector<std::thread::id>* where;
  // The defaulted move copies the raw pointers but empties this one, so only the last holder in a
  // chain of moves is counted.
  std::unique_ptr<int> payload = std::make_unique<int>(1);
  Witness(std::atomic<int>* f, std::vector<std::thread::id>* w) : freed(f), where(w) {}
  Witness(Witness&& other) noexcept = default;
  ~Witness() {
    if (!payload) return;  // moved from
    where->push_back(std::this_thread::get_id());
    ++*freed;
  }
};

TEST(BackgroundRelease, FreesOnAnotherThreadAndWaitsForItOnLeaving) {
  for (int count : {0, 1, 5}) {
    std::atomic<int> freed{0};
    std::vector<std::vector<std::thread::id>> where(static_cast<std::size_t>(count));
    {
      BackgroundRelease release;
      for (int i = 0; i < count; ++i) release.release(Witness(&freed, &where[static_cast<std::size_t>(i)]));
    }
    EXPECT_EQ(freed.load(), count);
    for (const auto& ids : where) {
      ASSERT_EQ(ids.size(), 1u);
      EXPECT_NE(ids[0], std::this_thread::get_id());
    }
  }
}

// Nobody waits for a detached release: each object is freed once, on another thread, in time.
TEST(BackgroundRelease, ADetachedReleaseFreesEachObjectOnceElsewhere) {
  constexpr int count = 5;
  std::atomic<int> freed{0};
  std::vector<std::vector<std::thread::id>> where(count);
  for (int i = 0; i < count; ++i) release_detached(Witness(&freed, &where[static_cast<std::size_t>(i)]));
  // The counter rises after the list is written, so once it reads 5 the lists are complete. The
  // wait gives up after 2000 sleeps of 1 ms.
  for (int wait = 0; wait < 2000 && freed.load() < count; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(freed.load(), count);
  for (const auto& ids : where) {
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_NE(ids[0], std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace vez_base
