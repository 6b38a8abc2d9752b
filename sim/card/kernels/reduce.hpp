// Element-wise sum of two to four F16 operands of one layout, the step of a parallel-reduction
// GEMM's reduction tree.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sim/card/kernels/kernel_fault.hpp"

namespace vez_sim {

// The output may be the first input (the tree writes each sum over its head's partial sum).
// `element_count` must be a multiple of 8.
std::expected<void, KernelFault> run_reduce_sum_f16(std::span<std::uint8_t> memory,
                                                    std::uint64_t output,
                                                    std::span<const std::uint64_t> inputs,
                                                    std::uint32_t element_count);

}  // namespace vez_sim
