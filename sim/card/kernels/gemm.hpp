// The AMP block product: output (rows x output_columns, Output order) = left (rows x
// inner_block, Left order) x right (inner_block x output_columns, Right order), initialized or
// accumulated. A swapped GEMM passes its transposed operands, whose bytes are the same orders of
// the transposed problem, so one model serves both orientations.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sim/card/kernels/kernel_fault.hpp"

namespace vez_sim {

enum class GemmElement : std::uint8_t { F16, F32 };
enum class GemmMode : std::uint8_t { Initialize, Accumulate };

struct GemmShape {
  GemmElement element = GemmElement::F16;
  GemmMode mode = GemmMode::Initialize;
  std::uint32_t rows = 0;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;
};

// Byte offsets into the tile memory span.
struct GemmOperands {
  std::uint64_t output = 0;
  std::uint64_t left = 0;
  std::uint64_t right = 0;
};

std::expected<void, KernelFault> run_gemm(std::span<std::uint8_t> memory, const GemmShape& shape,
                                          const GemmOperands& at);

}  // namespace vez_sim
