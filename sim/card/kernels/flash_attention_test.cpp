#include "sim/card/kernels/flash_attention.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "sim/card/kernels/test_fixture.hpp"

namespace vez_sim {
namespace {

// With `rising`, every query row is positive and the keys of the second block (rows 64..127) are
// positive and four times as large: each row's maximum rises in that block, so the running output
// and sum must be rescaled, and falls back behind it in the third.
TEST(FlashAttentionOnline, MatchesPlainSoftmaxAttentionAcrossKeyBlocks) {
  for (auto [keys, rising] : {std::pair{70u, false}, std::pair{150u, true}, std::pair{0u, false}}) {
    SCOPED_TRACE(keys);
    const FlashAttentionShape shape{2, 3, keys, 16, 12, 0.25f};
    const std::uint32_t m = shape.matrices, nq = shape.query_rows, d = 16, dv = 12;
    auto q = testing::values(m * nq * d, 40), k = testing::values(m * keys * d, 41);
    const auto v = testing::values(m * keys * dv, 42);
    if (rising) {
      for (float& x : q) x = std::abs(x);
      for (std::uint32_t b = 0; b < m; ++b) {
        for (std::uint32_t i = (b * keys + 64) * d; i < (b * keys + 128) * d; ++i) k[i] = 4.0f * std::abs(k[i]);
      }
    }
    const std::size_t query = 0, key = 2 * q.size(), value = key + 2 * k.size();
    const std::size_t output = value + 2 * v.size();
    std::vector<std::uint8_t> memory(output + 4 * m * nq * dv, 0xFF);
    for (std::size_t i = 0; i < q.size(); ++i) testing::put(memory, query + 2 * i, 2, q[i]);
    for (std::size_t i = 0; i < k.size(); ++i) testing::put(memory, key + 2 * i, 2, k[i]);
    for (std::size_t i = 0; i < v.size(); ++i) testing::put(memory, value + 2 * i, 2, v[i]);

    ASSERT_TRUE(run_flash_attention_online_f16(memory, {output, query, key, value}, shape));

    for (std::uint32_t b = 0; b < m; ++b) {
      for (std::uint32_t i = 0; i < nq; ++i) {
        std::vector<float> s(keys);
        float top = -INFINITY;
        for (std::uint32_t l = 0; l < keys; ++l) {
          float dot = 0.0f;
          for (std::uint32_t t = 0; t < d; ++t) dot = dot + q[(b * nq + i) * d + t] * k[(b * keys + l) * d + t];
          s[l] = dot * shape.scale;
          top = std::max(top, s[l]);
        }
        float total = 0.0f;
        for (float x : s) total = total + std::exp(x - top);
        for (std::uint32_t c = 0; c < dv; ++c) {
          float want = 0.0f;
          for (std::uint32_t l = 0; l < keys; ++l) want = want + std::exp(s[l] - top) / total * v[(b * keys + l) * dv + c];
          const float got = testing::get(memory, output + 4 * ((b * nq + i) * dv + c), 4);
          ASSERT_NEAR(got, want, 1e-5) << b << ", " << i << ", " << c;
        }
      }
    }
  }
}

TEST(FlashAttentionOnline, FaultsOnOperandsPastTheTile) {
  std::vector<std::uint8_t> memory(1024);
  auto fault = run_flash_attention_online_f16(memory, {0, 0, 0, 900}, {1, 4, 8, 16, 16, 1.0f});
  ASSERT_FALSE(fault.has_value());
  EXPECT_EQ(fault.error(), (KernelFault{KernelFault::OutOfRange{900, 256, 1024}}));
  // No output rows: widths that no region bounds are never used.
  EXPECT_TRUE(run_flash_attention_online_f16(memory, {0, 0, 0, 0}, {0, 4, 0, 16, 0xFFFFFFFFu, 1.0f}));
}

}  // namespace
}  // namespace vez_sim
