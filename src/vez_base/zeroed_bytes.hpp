// Large zeroed buffers whose pages the workers back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vez_base/parallel_indices.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace vez_base {

// `size` zero bytes. A large buffer has its pages backed before the zeros go in, in a few calls
// on the workers: taking the same page faults one at a time costs several times more while other
// threads of the process map and unmap memory beside it, and the kernel clears every page it
// backs, which on one core is most of the cost.
inline std::vector<std::uint8_t> zeroed_bytes(std::size_t size) {
  constexpr std::size_t backed_in_one_call = std::size_t{1} << 20;
  constexpr std::uintptr_t backed_per_worker_call = std::uintptr_t{16} << 20;
  std::vector<std::uint8_t> bytes;
  if (size >= backed_in_one_call) {
    bytes.reserve(size);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t last = (start + size) & ~(page - 1);
    if (last > first) {
      const std::size_t calls = (last - first + backed_per_worker_call - 1) / backed_per_worker_call;
      WorkerPool::shared().run(calls, worker_count(calls), [&](std::size_t, std::size_t k) {
        const std::uintptr_t from = first + k * backed_per_worker_call;
        const std::uintptr_t to = std::min(last, from + backed_per_worker_call);
        // Only a hint: where the kernel cannot back them so, the zeros fault the pages in as before.
        (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
      });
    }
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace vez_base
