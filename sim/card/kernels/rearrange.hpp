// Element-order conversions of F16 tiles: a padding-free row-major staging buffer into the AMP
// order of a GEMM or attention operand, and a GEMM's AMP output back to row-major.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sim/card/kernels/amp_order.hpp"
#include "sim/card/kernels/kernel_fault.hpp"

namespace vez_sim {

struct RearrangeOperands {
  std::uint64_t output = 0;
  std::uint64_t input = 0;
};

struct RowMajorToAmpShape {
  // Left, TransposedRight or RightBlocked(block).
  AmpOrder target;
  // Product of the destination's leading physical lengths (1 without leading axes).
  std::uint32_t matrices = 1;
  std::uint32_t logical_rows = 0;
  std::uint32_t physical_rows = 0;
  std::uint32_t logical_columns = 0;
  std::uint32_t physical_columns = 0;
};

// Source: dense row-major [matrices, logical_rows, logical_columns]. Destination: under Left one
// matrix of matrices x physical_rows rows, otherwise `matrices` physical_rows x physical_columns
// matrices back to back; every element past the logical rows or columns is written zero.
std::expected<void, KernelFault> run_row_major_to_amp_f16(std::span<std::uint8_t> memory,
                                                          const RearrangeOperands& at,
                                                          const RowMajorToAmpShape& shape);

// Source: Output order of flat_rows x columns; destination: dense row-major of the same size.
std::expected<void, KernelFault> run_amp_output_to_row_major_f16(std::span<std::uint8_t> memory,
                                                                 const RearrangeOperands& at,
                                                                 std::uint32_t flat_rows,
                                                                 std::uint32_t columns);

}  // namespace vez_sim
