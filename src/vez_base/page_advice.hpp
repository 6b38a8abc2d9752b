// Advice on the pages of a large buffer, given on the workers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vez_base/parallel_indices.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace vez_base {

// Gives `advice` for the whole pages of `bytes`, `piece_bytes` at a time, the pieces side by side
// on the workers: backing or handing back hundreds of megabytes takes the kernel tens of
// milliseconds on one thread. Only advice: what the kernel does not take is left as it was.
inline void advise_pages(std::span<std::uint8_t> bytes, int advice, std::size_t piece_bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = (start + bytes.size()) / page * page;
  if (last <= first) return;
  const std::size_t pieces = (last - first + piece_bytes - 1) / piece_bytes;
  parallel_indices_unallocated(pieces, worker_count(pieces), [&](std::size_t k) {
    const std::uintptr_t from = first + k * piece_bytes;
    (void)::madvise(reinterpret_cast<void*>(from), std::min<std::uintptr_t>(piece_bytes, last - from), advice);
  });
}

}  // namespace vez_base
