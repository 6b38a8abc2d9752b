// Generated inputs, host references and the F16 comparison for the numerical tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vez_base/f16.hpp"
#include "vez_base/format.hpp"

namespace vez_sim::testing {

// Values in [-1, 1) on the F16 grid, from a fixed linear congruential sequence.
inline std::vector<float> generated(std::size_t count, std::uint32_t seed) {
  std::vector<float> out(count);
  std::uint32_t state = seed * 2654435761u + 1;
  for (float& v : out) {
    state = state * 1664525u + 1013904223u;
    v = vez_base::round_to_f16(static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  return out;
}

// [m, k] × [k, n], summed in f32 over the whole inner dimension and rounded to F16 once.
inline std::vector<float> host_gemm(std::span<const float> a, std::span<const float> b, std::size_t m, std::size_t k,
                                    std::size_t n) {
  std::vector<float> c(m * n);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      float s = 0.0f;
      for (std::size_t t = 0; t < k; ++t) s += a[i * k + t] * b[t * n + j];
      c[i * n + j] = vez_base::round_to_f16(s);
    }
  }
  return c;
}

// The first element outside F16 tolerance (relative 2^-7 of the larger magnitude, or an absolute
// floor scaled by the inner length), as text; empty when all match.
inline std::string f16_mismatch(std::span<const float> got, std::span<const float> want, float absolute = 1e-2f) {
  if (got.size() != want.size()) return vez_base::format("{} elements, expected {}", got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const float tolerance = std::max(absolute, std::abs(want[i]) / 128.0f);
    if (!(std::abs(got[i] - want[i]) <= tolerance)) {
      return vez_base::format("element {}: {} instead of {}", i, got[i], want[i]);
    }
  }
  return {};
}

}  // namespace vez_sim::testing
