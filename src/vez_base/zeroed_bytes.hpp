// Large zeroed buffers whose pages the workers back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vez_base/page_advice.hpp"

namespace vez_base {

// `size` zero bytes. A large buffer has its pages backed before the zeros go in, in a few calls
// on the workers: taking the same page faults one at a time costs several times more while other
// threads of the process map and unmap memory beside it, and the kernel clears every page it
// backs, which on one core is most of the cost.
inline std::vector<std::uint8_t> zeroed_bytes(std::size_t size) {
  constexpr std::size_t backed_in_one_call = std::size_t{1} << 20;
  constexpr std::size_t backed_per_worker_call = std::size_t{16} << 20;
  std::vector<std::uint8_t> bytes;
  if (size >= backed_in_one_call) {
    bytes.reserve(size);
    // Where the kernel cannot back them so, the zeros fault the pages in as before.
    advise_pages(std::span(bytes.data(), size), MADV_POPULATE_WRITE, backed_per_worker_call);
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace vez_base
