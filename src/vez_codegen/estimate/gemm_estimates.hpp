// Shard-level facts of a blocked GEMM plan: its partial-result tensor, whether it stages weight
// panels, its exchange phases and the remote operand bytes its busiest tile needs.
#pragma once

#include <cstdint>
#include <span>

#include "vez_codegen/mid/operator_dispatch.hpp"
#include "vez_codegen/mid/tensor_type.hpp"

namespace vez_codegen::estimate {

// What each tile group computes before a parallel reduction sums the groups; the output itself
// for every other dispatch.
mid::TensorType gemm_partial_tensor(const mid::OperatorDispatch& dispatch, const mid::TensorType& output);

bool gemm_uses_panel_buffer(const mid::OperatorDispatch& dispatch, const mid::TensorType& right,
                            const mid::TensorType& output);

// One phase per inner block of the contraction when any operand bytes are remote; 0 otherwise.
// `dispatch` must have a nonzero inner block.
std::uint64_t gemm_exchange_phase_count(const mid::OperatorDispatch& dispatch,
                                        std::span<const mid::TensorType> inputs, const mid::TensorType& output);

// Largest bytes of left and right operand that one output tile needs and does not hold;
// `not_computable_bytes` unless there are two inputs and all three operands have rank 2 or more.
std::uint64_t gemm_remote_bytes_per_tile(std::span<const mid::TensorType> inputs, const mid::TensorType& output);

}  // namespace vez_codegen::estimate
