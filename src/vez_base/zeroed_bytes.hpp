// Large zeroed buffers whose pages the workers back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vez_base/page_advice.hpp"

namespace vez_base {

// `size` zero bytes. A large buffer has its pages backed on the workers before the zeros go in:
// the kernel clears every page it backs, which on one core is most of the cost.
inline std::vector<std::uint8_t> zeroed_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size);
  back_pages(std::span(bytes.data(), size));
  bytes.resize(size);
  return bytes;
}

}  // namespace vez_base
