// GeLU on F16 elements, in the tanh form the host reference uses, in place of layout or from an
// AMP output block straight into the AMP left order of the next GEMM.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sim/card/kernels/kernel_fault.hpp"

namespace vez_sim {

struct GeluOperands {
  std::uint64_t output = 0;
  std::uint64_t input = 0;
};

float gelu_tanh(float x);

// Element i of the input to element i of the output; `element_count` must be even.
std::expected<void, KernelFault> run_gelu_exact_f16(std::span<std::uint8_t> memory,
                                                    const GeluOperands& at,
                                                    std::uint32_t element_count);

// Input in Output order, output in Left order; `element_count` must be a multiple of 16.
std::expected<void, KernelFault> run_gelu_output_to_left_f16(std::span<std::uint8_t> memory,
                                                             const GeluOperands& at,
                                                             std::uint32_t element_count);

}  // namespace vez_sim
