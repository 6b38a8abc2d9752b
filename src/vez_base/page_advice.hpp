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

// Backs the whole pages of a large buffer that is about to be written, on the workers, in pieces
// of whole page tables. Taken as page faults, the same pages cost several times more while other
// threads of the process map and unmap memory beside them, and workers writing near each other
// wait on the lock of the page table they share. Where the kernel cannot back them so, the writes
// fault the pages in as before.
template <class T>
void back_pages(std::span<T> items) {
  constexpr std::size_t backed_in_one_call = std::size_t{1} << 20;
  constexpr std::size_t backed_per_worker_call = std::size_t{16} << 20;
  if (items.size_bytes() < backed_in_one_call) return;
  advise_pages(std::span(reinterpret_cast<std::uint8_t*>(items.data()), items.size_bytes()), MADV_POPULATE_WRITE,
               backed_per_worker_call);
}

}  // namespace vez_base
