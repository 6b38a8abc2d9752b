/*
 * Tests the two attention steps alone and as part of the whole blocked computation. One test
 * checks the softmax weights and block statistics exactly, and another runs both matrix products
 * and both steps block by block and compares the result with attention computed directly in f32.
 * The rest cover a block without keys and refused arguments. Scores and partial output share one
 * buffer throughout, so each softmax must run before the partial output overwrites its scores.
 */
#include "sim/card/kernels/attention_blocks.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "sim/card/kernels/gemm.hpp"
#include "sim/card/kernels/test_fixture.hpp"
#include "vez_base/format.hpp"

namespace vez_sim {
namespace {

using testing::decode;
using testing::encode;

constexpr std::uint16_t f16_nan = 0x7E00;

// Works out the slot address from literal numbers, apart from the kernel's own offset function, so
// an error there would show.
float slot(const std::vector<std::uint8_t>& memory, std::size_t buffer, std::uint32_t rows,
           std::uint32_t row, std::uint32_t index) {
  float v;
  std::memcpy(&v, memory.data() + buffer + 2 * (64 * rows + 16 * row) + 4 * index, 4);
  return v;
}

TEST(AttentionSoftmax, MasksKeysPastTheBlockAndKeepsItsStatistics) {
  const std::uint32_t n = 3, r = 25;
  const float scale = 0.3f;
  const auto scores = testing::values(n * 64, 30);
  std::vector<std::uint8_t> memory(2 * n * 64 + 2 * n * 80);
  encode(memory, 0, {AmpOrderKind::Output}, 2, n, 64, scores);
  const std::size_t probabilities = 2 * n * 64;
  ASSERT_TRUE(run_attention_softmax_f16(memory, probabilities, 0, {n, r, scale}));

  const auto p = decode(memory, probabilities, {AmpOrderKind::Left}, 2, n, 64);
  for (std::uint32_t row = 0; row < n; ++row) {
    float m = -INFINITY;
    for (std::uint32_t c = 0; c < r; ++c) m = std::max(m, scores[row * 64 + c] * scale);
    float sum = 0.0f;
    // Runs over all 64 columns, since those from 25 on must be exactly zero; adding their zeros
    // leaves the sum unchanged.
    for (std::uint32_t c = 0; c < 64; ++c) {
      const float want = c < r ? vez_base::round_to_f16(std::exp(scores[row * 64 + c] * scale - m)) : 0.0f;
      ASSERT_EQ(p[row * 64 + c], want) << row << ", " << c;
      sum = sum + want;
    }
    // Exact equality holds only while the kernel scales, rounds and adds in the same order as this
    // loop.
    EXPECT_EQ(slot(memory, probabilities, n, row, 0), m);
    EXPECT_EQ(slot(memory, probabilities, n, row, 1), sum);
  }
}

// One task of the blocked attention lowering on its buffers, key block by key block, against
// plain softmax attention. Every buffer starts as F16 NaN, so a read of anything the steps did
// not write shows.
struct BlockedAttentionCase {
  std::uint32_t keys;
  float scale;  // 0: the default for the head width
};

TEST(BlockedAttention, SoftmaxAndMergeOverKeyBlocksMatchPlainAttention) {
  // The head width 20 is padded to 32 and the value width 12 to 16, because the storage orders
  // need multiples of 16.
  const std::uint32_t n = 5, d = 20, dq = 32, dv = 12, dvp = 16;
  // 100 keys make blocks of 64 and 36, and 150 keys make 64, 64 and 22. 64 keys make a single
  // block that is both first and final.
  for (const auto& c : {BlockedAttentionCase{100, 0.0f}, BlockedAttentionCase{64, 0.3f},
                        BlockedAttentionCase{150, 0.0f}}) {
    SCOPED_TRACE(vez_base::format("{} keys, scale {}", c.keys, c.scale));
    const float scale = c.scale == 0.0f ? default_attention_scale(d) : c.scale;
    const auto q = testing::values(n * d, 31), k = testing::values(c.keys * d, 32);
    const auto v = testing::values(c.keys * dv, 33);

    const std::size_t query = 0, key = query + 2 * n * dq, value = key + 2 * 64 * dq;
    const std::size_t score = value + 2 * 64 * dvp, probabilities = score + 2 * n * 64;
    const std::size_t output = probabilities + 2 * n * 80, end = output + 4 * n * dvp;
    std::vector<std::uint8_t> memory(end);
    // Two of these halfwords read as one f32 give about 4.3e37, not NaN, which is still far
    // outside the tolerance below.
    for (std::size_t i = 0; i < end; i += 2) std::memcpy(&memory[i], &f16_nan, 2);

    std::vector<float> padded_query(n * dq, 0.0f);
    for (std::uint32_t r = 0; r < n; ++r) {
      for (std::uint32_t t = 0; t < d; ++t) padded_query[r * dq + t] = q[r * d + t];
    }
    encode(memory, query, {AmpOrderKind::Left}, 2, n, dq, padded_query);

    const std::uint32_t blocks = (c.keys + 63) / 64;
    for (std::uint32_t j = 0; j < blocks; ++j) {
      const std::uint32_t rows = std::min(64u, c.keys - 64 * j);
      // Fresh zeroed blocks for every pass keep rows of the previous block out of a short last
      // block.
      std::vector<float> key_block(64 * dq, 0.0f), value_block(64 * dvp, 0.0f);
      for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t t = 0; t < d; ++t) key_block[r * dq + t] = k[(64 * j + r) * d + t];
        for (std::uint32_t t = 0; t < dv; ++t) value_block[r * dvp + t] = v[(64 * j + r) * dv + t];
      }
      encode(memory, key, {AmpOrderKind::TransposedRight}, 2, 64, dq, key_block);
      encode(memory, value, {AmpOrderKind::RightBlocked, 64}, 2, 64, dvp, value_block);

      ASSERT_TRUE(run_gemm(memory, {GemmElement::F16, GemmMode::Initialize, n, dq, 64},
                           {score, query, key}));
      ASSERT_TRUE(run_attention_softmax_f16(memory, probabilities, score, {n, rows, scale}));
      // Writes the partial output over the scores, which the softmax has already consumed; 16
      // columns fit in the space of 64.
      ASSERT_TRUE(run_gemm(memory, {GemmElement::F16, GemmMode::Initialize, n, 64, dvp},
                           {score, probabilities, value}));
      // j == 0 starts the running state and j == blocks - 1 divides by the total, so both flags
      // are set when there is one block.
      ASSERT_TRUE(run_attention_merge_f16(memory, {output, score, probabilities},
                                          {n, dv, dvp, j == 0, j == blocks - 1}));
    }

    for (std::uint32_t r = 0; r < n; ++r) {
      std::vector<float> s(c.keys);
      float m = -INFINITY;
      for (std::uint32_t l = 0; l < c.keys; ++l) {
        float dot = 0.0f;
        for (std::uint32_t t = 0; t < d; ++t) dot = dot + q[r * d + t] * k[l * d + t];
        s[l] = dot * scale;
        // The reference takes the maximum over all keys at once, where the kernels reach it by
        // merging block maxima.
        m = std::max(m, s[l]);
      }
      float total = 0.0f;
      for (float x : s) total = total + std::exp(x - m);
      for (std::uint32_t col = 0; col < dvp; ++col) {
        float want = 0.0f;
        if (col < dv) {
          for (std::uint32_t l = 0; l < c.keys; ++l) want = want + std::exp(s[l] - m) / total * v[l * dv + col];
        }
        float got;
        std::memcpy(&got, &memory[output + 4 * (r * dvp + col)], 4);
        if (col < dv) {
          // A tolerance is needed because the kernels pass through F16 scores, weights and partial
          // outputs, while the reference stays in f32.
          EXPECT_NEAR(got, want, 4e-3) << r << ", " << col;
        } else {
          // Padding is compared exactly, since the merge writes literal zeros there.
          EXPECT_EQ(got, 0.0f) << "padding column " << col;
        }
      }
    }
  }
}

TEST(AttentionMerge, AKeyBlockWithoutKeysChangesNothing) {
  const std::uint32_t n = 2, dv = 16;
  const std::size_t score = 0, probabilities = 2 * n * 64, output = probabilities + 2 * n * 80;
  const auto scores = testing::values(n * 64, 34), partial = testing::values(n * dv, 35);
  auto run = [&](std::vector<std::uint8_t>& memory, std::uint32_t keys, bool initial, bool last) {
    encode(memory, score, {AmpOrderKind::Output}, 2, n, 64, scores);
    ASSERT_TRUE(run_attention_softmax_f16(memory, probabilities, score, {n, keys, 1.0f}));
    // Stands in for the second matrix product: without keys all weights are zero, so the partial
    // output is zero as well.
    encode(memory, score, {AmpOrderKind::Output}, 2, n, dv,
           keys == 0 ? std::vector<float>(n * dv, 0.0f) : partial);
    ASSERT_TRUE(run_attention_merge_f16(memory, {output, score, probabilities},
                                        {n, dv, dv, initial, last}));
  };
  std::vector<std::uint8_t> alone(output + 4 * n * dv), after_empty(alone.size()), empty(alone.size());
  run(alone, 5, true, true);
  run(after_empty, 0, true, false);
  // The empty first block left maximum minus infinity and sum 0, so alpha is 0 and beta is exp(0)
  // = 1. The result must therefore equal the run without that block bit for bit.
  run(after_empty, 5, false, true);
  // A single empty block is also the final one, so this reaches the zero-sum branch.
  run(empty, 0, true, true);
  for (std::size_t i = 0; i < n * dv; ++i) {
    const float got = testing::get(after_empty, output + 4 * i, 4);
    EXPECT_EQ(got, testing::get(alone, output + 4 * i, 4)) << i;
    EXPECT_EQ(testing::get(empty, output + 4 * i, 4), 0.0f) << i;
  }
}

TEST(AttentionMerge, RefusesAValueWidthPastItsPadding) {
  std::vector<std::uint8_t> memory(4096);
  EXPECT_FALSE(run_attention_merge_f16(memory, {0, 1024, 2048}, {4, 20, 16, true, true}));
  EXPECT_FALSE(run_attention_softmax_f16(memory, 0, 1024, {4, 65, 1.0f}));
  // The shape is valid here, but the probabilities need 2 * 4 * 80 = 640 bytes from offset 4000
  // and the memory ends at 4096.
  EXPECT_FALSE(run_attention_softmax_f16(memory, 4000, 0, {4, 64, 1.0f}));
}

}  // namespace
}  // namespace vez_sim
