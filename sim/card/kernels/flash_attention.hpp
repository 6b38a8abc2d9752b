// Whole attention on tile-local row-major operands, streaming the keys in blocks of 64 with a
// running maximum and sum (docs/kernel-arithmetic.md).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sim/card/kernels/kernel_fault.hpp"

namespace vez_sim {

struct FlashAttentionShape {
  std::uint32_t matrices = 0;
  std::uint32_t query_rows = 0;
  std::uint32_t key_rows = 0;
  std::uint32_t query_dimension = 0;
  std::uint32_t value_dimension = 0;
  float scale = 1.0f;
};

struct FlashAttentionOperands {
  std::uint64_t output = 0;  // F32 [matrices, query_rows, value_dimension]
  std::uint64_t query = 0;   // F16 [matrices, query_rows, query_dimension]
  std::uint64_t key = 0;     // F16 [matrices, key_rows, query_dimension]
  std::uint64_t value = 0;   // F16 [matrices, key_rows, value_dimension]
};

std::expected<void, KernelFault> run_flash_attention_online_f16(
    std::span<std::uint8_t> memory, const FlashAttentionOperands& at,
    const FlashAttentionShape& shape);

}  // namespace vez_sim
