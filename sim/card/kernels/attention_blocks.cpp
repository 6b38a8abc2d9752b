/*
 * Computes softmax attention one key block at a time. The softmax step stores unnormalised weights
 * exp(s - m), along with the block's maximum m and weight sum, in state slots behind the
 * probabilities. After the partial output has been computed from those weights, the merge step
 * rescales it and the running output to a common maximum, and the final block divides by the total
 * sum. The running slots carry state from one merge to the next, so the blocks of a task must
 * share the probability and output buffers.
 */
#include "sim/card/kernels/attention_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "sim/card/kernels/amp_order.hpp"
#include "sim/card/kernels/element_io.hpp"
#include "vez_base/format.hpp"

namespace vez_sim {

namespace {

constexpr float minus_infinity = -std::numeric_limits<float>::infinity();

// Byte offset of state slot `slot` of row `row` in a Left [rows, 80] F16 buffer: band 4 holds
// columns 64..79, 32 bytes a row.
std::size_t state_offset(std::uint32_t rows, std::uint32_t row, std::uint32_t slot) {
  // With 3 rows, slot 2 of row 1 lies at 2 * (64 * 3 + 16 * 1) + 4 * 2 = 424. The four f32 slots
  // fill the first 16 of the row's 32 bytes.
  return 2 * (std::size_t{attention_state_column} * rows + 16 * std::size_t{row}) + 4 * slot;
}

}  // namespace

float default_attention_scale(std::uint32_t head_dimension) {
  return 1.0f / std::sqrt(static_cast<float>(head_dimension));
}

std::expected<void, KernelFault> run_attention_softmax_f16(std::span<std::uint8_t> memory,
                                                           std::uint64_t probabilities,
                                                           std::uint64_t scores,
                                                           const AttentionSoftmaxShape& shape) {
  const std::uint32_t n = shape.rows, r = shape.key_block_columns;
  if (r > attention_score_columns) {
    return std::unexpected(unsupported_shape(
        "corvane_attention_softmax_f16", vez_base::format("{} key block columns", r)));
  }
  auto score_bytes = memory_region(memory, scores, byte_count({2, n, attention_score_columns}));
  if (!score_bytes) return std::unexpected(score_bytes.error());
  auto out = memory_region(memory, probabilities, byte_count({2, n, attention_probability_columns}));
  if (!out) return std::unexpected(out.error());

  auto score_order = shared_amp_storage_order({AmpOrderKind::Output}, 2, n, attention_score_columns);
  auto probability_order = shared_amp_storage_order({AmpOrderKind::Left}, 2, n, attention_score_columns);
  // 64 is a multiple of 16, so both orders accept these dimensions.
  std::vector<float> s(score_order->size());
  gather_dense(*score_bytes, 2, *score_order, s);

  // Columns from r on are never written below, so the zeros set here mask the keys that pad the
  // block.
  std::vector<float> p(s.size(), 0.0f);
  std::vector<float> block_max(n), block_sum(n);
  for (std::uint32_t row = 0; row < n; ++row) {
    float* srow = s.data() + std::size_t{row} * attention_score_columns;
    float* prow = p.data() + std::size_t{row} * attention_score_columns;
    float m = minus_infinity;
    for (std::uint32_t c = 0; c < r; ++c) {
      srow[c] = srow[c] * shape.scale;
      if (srow[c] > m) m = srow[c];
    }
    float l = 0.0f;
    // With no keys, or with every score at minus infinity, the exponent would be NaN; the row
    // keeps zero weights and a zero sum instead.
    if (m != minus_infinity) {
      for (std::uint32_t c = 0; c < r; ++c) {
        // The sum adds the rounded weights, so it matches what is stored and not the exact
        // exponentials.
        prow[c] = vez_base::round_to_f16(std::exp(srow[c] - m));
        l = l + prow[c];
      }
    }
    block_max[row] = m;
    block_sum[row] = l;
  }
  // Columns 0..63 are bands 0..3 of the Left buffer, so the first 64 columns' storage comes first.
  scatter_dense(p, *probability_order, 2, *out);
  // Only the two block slots are written here; the running slots must survive until the merge
  // reads them.
  for (std::uint32_t row = 0; row < n; ++row) {
    store_f32(out->data() + state_offset(n, row, attention_block_max_slot), block_max[row]);
    store_f32(out->data() + state_offset(n, row, attention_block_sum_slot), block_sum[row]);
  }
  return {};
}

std::expected<void, KernelFault> run_attention_merge_f16(std::span<std::uint8_t> memory,
                                                         const AttentionMergeOperands& at,
                                                         const AttentionMergeShape& shape) {
  const std::uint32_t n = shape.rows, dv = shape.value_dimension, width = shape.padded_value_dimension;
  // The padded width must be a multiple of 16 for the Output order to exist, which is what allows
  // partial_order to be dereferenced unchecked.
  if (dv > width || width % 16 != 0) {
    return std::unexpected(unsupported_shape(
        "corvane_attention_merge_f16",
        vez_base::format("value dimension {} padded to {}", dv, width)));
  }
  auto partial = memory_region(memory, at.partial, byte_count({2, n, width}));
  if (!partial) return std::unexpected(partial.error());
  auto state = memory_region(memory, at.probabilities, byte_count({2, n, attention_probability_columns}));
  if (!state) return std::unexpected(state.error());
  auto output = memory_region(memory, at.output, byte_count({4, n, width}));
  if (!output) return std::unexpected(output.error());

  auto partial_order = shared_amp_storage_order({AmpOrderKind::Output}, 2, n, width);
  std::vector<float> v(partial_order->size());
  gather_dense(*partial, 2, *partial_order, v);

  for (std::uint32_t row = 0; row < n; ++row) {
    const float m = load_f32(state->data() + state_offset(n, row, attention_block_max_slot));
    const float l = load_f32(state->data() + state_offset(n, row, attention_block_sum_slot));
    const float* vrow = v.data() + std::size_t{row} * width;
    std::uint8_t* orow = output->data() + 4 * std::size_t{row} * width;
    float running_max = m, running_sum = l;
    // The first block reads neither the output nor the running slots, so both may hold anything
    // beforehand.
    if (shape.initial) {
      for (std::uint32_t c = 0; c < dv; ++c) store_f32(orow + 4 * c, vrow[c]);
    } else {
      const float m0 = load_f32(state->data() + state_offset(n, row, attention_running_max_slot));
      const float l0 = load_f32(state->data() + state_offset(n, row, attention_running_sum_slot));
      // Both sides are rescaled to the larger maximum, so no factor exceeds 1. With m0 = 1 and m =
      // 3, alpha is exp(-2), about 0.135, and beta is 1.
      running_max = std::max(m0, m);
      // A side without keys has maximum minus infinity and gets factor 0; if both sides were
      // empty, the subtraction would give NaN.
      const float alpha = m0 == minus_infinity ? 0.0f : std::exp(m0 - running_max);
      const float beta = m == minus_infinity ? 0.0f : std::exp(m - running_max);
      for (std::uint32_t c = 0; c < dv; ++c) {
        store_f32(orow + 4 * c, load_f32(orow + 4 * c) * alpha + vrow[c] * beta);
      }
      running_sum = l0 * alpha + l * beta;
    }
    if (shape.final_block) {
      for (std::uint32_t c = 0; c < dv; ++c) {
        // A zero sum means that no key had any weight in any block, and the row becomes 0 instead
        // of dividing by zero.
        store_f32(orow + 4 * c, running_sum > 0.0f ? load_f32(orow + 4 * c) / running_sum : 0.0f);
      }
    }
    for (std::uint32_t c = dv; c < width; ++c) store_f32(orow + 4 * c, 0.0f);
    // Stored after every block, since the next merge reads these as m0 and l0.
    store_f32(state->data() + state_offset(n, row, attention_running_max_slot), running_max);
    store_f32(state->data() + state_offset(n, row, attention_running_sum_slot), running_sum);
  }
  return {};
}

}  // namespace vez_sim
