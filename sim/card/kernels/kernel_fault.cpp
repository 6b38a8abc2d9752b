/*
 * Builds, checks and prints the faults kernels return. A kernel sizes an operand with byte_count
 * and passes the result to memory_region, which gives back a subspan or an OutOfRange fault
 * carrying the numbers it compared. The two formatters tell the fault kinds apart by the variant
 * held in kind.
 */
#include "sim/card/kernels/kernel_fault.hpp"

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"

namespace vez_sim {

void display_fmt(std::string& out, const KernelFault& fault) {
  if (const auto* range = std::get_if<KernelFault::OutOfRange>(&fault.kind)) {
    vez_base::format_to(out, "kernel access of {} bytes at offset {:#x} lies outside {} bytes of tile memory",
                        range->bytes, range->offset, range->memory_size);
  } else {
    // std::get throws if kind holds some other alternative, so a new kind of fault needs its own
    // branch in both formatters.
    const auto& shape = std::get<KernelFault::UnsupportedShape>(fault.kind);
    vez_base::format_to(out, "kernel {} cannot run this shape: {}", shape.kernel, shape.detail);
  }
}

void debug_fmt(std::string& out, const KernelFault& fault) {
  if (const auto* range = std::get_if<KernelFault::OutOfRange>(&fault.kind)) {
    vez_base::debug_record(out, "OutOfRange", "offset", range->offset, "bytes", range->bytes,
                           "memory_size", range->memory_size);
  } else {
    const auto& shape = std::get<KernelFault::UnsupportedShape>(fault.kind);
    vez_base::debug_record(out, "UnsupportedShape", "kernel", shape.kernel, "detail", shape.detail);
  }
}

KernelFault unsupported_shape(std::string_view kernel, std::string detail) {
  return KernelFault{KernelFault::UnsupportedShape{std::string(kernel), std::move(detail)}};
}

std::expected<std::span<std::uint8_t>, KernelFault> memory_region(std::span<std::uint8_t> memory,
                                                                  std::uint64_t offset,
                                                                  std::uint64_t bytes) {
  const std::uint64_t size = memory.size();
  // Testing offset first keeps size - offset from wrapping, and no sum is formed that could
  // overflow. An empty region at offset == size is accepted.
  if (offset > size || bytes > size - offset) {
    return std::unexpected(KernelFault{KernelFault::OutOfRange{offset, bytes, size}});
  }
  return memory.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(bytes));
}

// Saturating keeps an oversized product from wrapping to a small size that memory_region would
// accept. A zero factor gives 0, and an empty list gives 1.
std::uint64_t byte_count(std::initializer_list<std::uint64_t> factors) {
  std::uint64_t product = 1;
  for (std::uint64_t f : factors) product = vez_base::saturating_mul(product, f);
  return product;
}

}  // namespace vez_sim
