/*
 * Computes softmax-weighted averages of value rows for each query row, one block of keys at a
 * time. The four operand regions are bounds-checked first, then the F16 inputs are widened to
 * floats. For a query row, a block's scores may raise the running maximum, the partial output and
 * weight sum are rescaled to it, and the block's weighted values are added. Dividing by the weight
 * sum at the end gives the F32 result.
 */
#include "sim/card/kernels/flash_attention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "sim/card/kernels/element_io.hpp"

namespace vez_sim {

namespace {

constexpr std::uint32_t key_block = 64;

std::vector<float> widen(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = load_f16(bytes.data() + 2 * i);
  return out;
}

}  // namespace

std::expected<void, KernelFault> run_flash_attention_online_f16(
    std::span<std::uint8_t> memory, const FlashAttentionOperands& at,
    const FlashAttentionShape& shape) {
  const std::uint64_t m = shape.matrices, nq = shape.query_rows, nk = shape.key_rows;
  const std::uint64_t d = shape.query_dimension, dv = shape.value_dimension;
  auto query = memory_region(memory, at.query, byte_count({2, m, nq, d}));
  if (!query) return std::unexpected(query.error());
  auto key = memory_region(memory, at.key, byte_count({2, m, nk, d}));
  if (!key) return std::unexpected(key.error());
  auto value = memory_region(memory, at.value, byte_count({2, m, nk, dv}));
  if (!value) return std::unexpected(value.error());
  auto output = memory_region(memory, at.output, byte_count({4, m, nq, dv}));
  if (!output) return std::unexpected(output.error());
  // With no output rows the regions above bound none of the widths used below.
  if (m == 0 || nq == 0) return {};

  // Widening copies the inputs out of tile memory, so an output region that overlaps them cannot
  // disturb later rows.
  const std::vector<float> q = widen(*query), k = widen(*key), v = widen(*value);
  constexpr float minus_infinity = -std::numeric_limits<float>::infinity();
  std::vector<float> o(dv), s(key_block);
  for (std::uint64_t matrix = 0; matrix < m; ++matrix) {
    const float* km = k.data() + matrix * nk * d;
    const float* vm = v.data() + matrix * nk * dv;
    for (std::uint64_t row = 0; row < nq; ++row) {
      const float* qrow = q.data() + (matrix * nq + row) * d;
      float running_max = minus_infinity, running_sum = 0.0f;
      std::fill(o.begin(), o.end(), 0.0f);
      for (std::uint64_t start = 0; start < nk; start += key_block) {
        const std::uint64_t count = std::min<std::uint64_t>(key_block, nk - start);
        // Starting from the running maximum keeps it from falling between blocks, so alpha does
        // not exceed 1.
        float block_max = running_max;
        for (std::uint64_t j = 0; j < count; ++j) {
          const float* krow = km + (start + j) * d;
          float dot = 0.0f;
          for (std::uint64_t t = 0; t < d; ++t) dot = dot + qrow[t] * krow[t];
          s[j] = dot * shape.scale;
          if (s[j] > block_max) block_max = s[j];
        }
        // Without this skip, a score of minus infinity less a maximum of minus infinity would give
        // a NaN weight that spreads into o.
        if (block_max == minus_infinity) continue;  // nothing to weigh yet
        // Moves earlier weights from the old maximum to the new one: a rise from 2 to 5 gives
        // exp(-3), about 0.05, and no rise gives 1.
        const float alpha =
            running_max == minus_infinity ? 0.0f : std::exp(running_max - block_max);
        float block_sum = 0.0f;
        for (std::uint64_t c = 0; c < dv; ++c) o[c] = o[c] * alpha;
        for (std::uint64_t j = 0; j < count; ++j) {
          const float p = std::exp(s[j] - block_max);
          block_sum = block_sum + p;
          const float* vrow = vm + (start + j) * dv;
          for (std::uint64_t c = 0; c < dv; ++c) o[c] = o[c] + p * vrow[c];
        }
        // The sum must be scaled by the same alpha as o, or their quotient would change.
        running_sum = running_sum * alpha + block_sum;
        running_max = block_max;
      }
      std::uint8_t* out = output->data() + 4 * (matrix * nq + row) * dv;
      for (std::uint64_t c = 0; c < dv; ++c) {
        // The sum stays 0 when there are no keys or their scores are all minus infinity; the row
        // is then written as zeros instead of 0/0.
        store_f32(out + 4 * c, running_sum > 0.0f ? o[c] / running_sum : 0.0f);
      }
    }
  }
  return {};
}

}  // namespace vez_sim
