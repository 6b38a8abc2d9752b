// The two attention kernels of the blocked attention lowering, between its query-key and
// probability-value GEMMs: the softmax of one key block and the merge of the block's partial output
// into the running output. docs/kernel-arithmetic.md fixes their arithmetic and the state slots.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sim/card/kernels/kernel_fault.hpp"

namespace vez_sim {

// Columns of the buffers the lowering gives each task.
inline constexpr std::uint32_t attention_score_columns = 64;
inline constexpr std::uint32_t attention_probability_columns = 80;
// First probability column of the f32 state slots, and the slots in it.
inline constexpr std::uint32_t attention_state_column = 64;
inline constexpr std::uint32_t attention_block_max_slot = 0;
inline constexpr std::uint32_t attention_block_sum_slot = 1;
inline constexpr std::uint32_t attention_running_max_slot = 2;
inline constexpr std::uint32_t attention_running_sum_slot = 3;

// 1 / sqrt(head_dimension) in f32: the scale when the operation gives none of its own.
float default_attention_scale(std::uint32_t head_dimension);

struct AttentionSoftmaxShape {
  std::uint32_t rows = 0;
  std::uint32_t key_block_columns = 0;  // real keys of the block, at most 64
  float scale = 1.0f;
};

// Scores: F16 Output [rows, 64]; probabilities: F16 Left [rows, 80].
std::expected<void, KernelFault> run_attention_softmax_f16(std::span<std::uint8_t> memory,
                                                           std::uint64_t probabilities,
                                                           std::uint64_t scores,
                                                           const AttentionSoftmaxShape& shape);

struct AttentionMergeShape {
  std::uint32_t rows = 0;
  std::uint32_t value_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
  bool initial = false;
  bool final_block = false;
};

struct AttentionMergeOperands {
  std::uint64_t output = 0;         // F32 row-major [rows, padded_value_dimension]
  std::uint64_t partial = 0;        // F16 Output [rows, padded_value_dimension]
  std::uint64_t probabilities = 0;  // F16 Left [rows, 80]; its running-state slots are written
};

std::expected<void, KernelFault> run_attention_merge_f16(std::span<std::uint8_t> memory,
                                                         const AttentionMergeOperands& at,
                                                         const AttentionMergeShape& shape);

}  // namespace vez_sim
