#include "tovarin/heap.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tovarin {
namespace {

// The process's resident anonymous memory, in KiB.
long resident_anonymous_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string key; status >> key;) {
    long value = 0;
    if (key == "RssAnon:" && status >> value) return value;
  }
  return -1;
}

TEST(ReturnedWhenFreed, PagesFreedBeneathLiveBlocksLeaveTheProcess) {
  // 96 MiB in blocks too small for their own mappings, then one block after them that keeps
  // the heap from shrinking past them on its own.
  constexpr std::size_t block = 4096, blocks = 96 * 256;
  std::vector<std::unique_ptr<char[]>> freed;
  freed.reserve(blocks);
  for (std::size_t i = 0; i < blocks; ++i) {
    freed.emplace_back(new char[block]);
    std::fill_n(freed.back().get(), block, static_cast<char>(i));
  }
  auto pin = std::make_unique<char[]>(64);
  const long before = resident_anonymous_kib();
  { ReturnedWhenFreed<std::vector<std::unique_ptr<char[]>>> gone(std::move(freed)); }
  const long after = resident_anonymous_kib();
  ASSERT_GT(before, 0);
  EXPECT_LT(after, before - 64 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}

}  // namespace
}  // namespace tovarin
