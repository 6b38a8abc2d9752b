// The device runtime's local copy routines, as byte moves on one tile's memory.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sim/card/kernels/kernel_fault.hpp"

namespace vez_sim {

struct CopyOperands {
  std::uint64_t destination = 0;
  std::uint64_t source = 0;
};

// `halfwords` 2-byte elements.
std::expected<void, KernelFault> run_copy_u16(std::span<std::uint8_t> memory,
                                              const CopyOperands& at, std::uint32_t halfwords);
// `words` 4-byte elements.
std::expected<void, KernelFault> run_copy_u32(std::span<std::uint8_t> memory,
                                              const CopyOperands& at, std::uint32_t words);
// 48 * `blocks` + 8 * `words` bytes.
std::expected<void, KernelFault> run_copy_u64(std::span<std::uint8_t> memory,
                                              const CopyOperands& at, std::uint32_t blocks,
                                              std::uint32_t words);

struct StridedCopy {
  std::uint32_t row_words = 0;  // 8-byte words a row
  std::uint32_t rows = 0;
  std::uint32_t source_stride = 0;
  std::uint32_t destination_stride = 0;
};

std::expected<void, KernelFault> run_copy_strided_u64(std::span<std::uint8_t> memory,
                                                      const CopyOperands& at,
                                                      const StridedCopy& shape);

// The table form of the halfword copy: one halfword per entry, in table order.
std::expected<void, KernelFault> run_copy_u16_table(std::span<std::uint8_t> memory,
                                                    std::span<const CopyOperands> entries);

}  // namespace vez_sim
