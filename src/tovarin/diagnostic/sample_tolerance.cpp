/*
 * Judges sampled device values against host values. One pass over the host samples fixes a common
 * magnitude, and a second tests each pair against a bound built from it. The count covers every
 * mismatch, while the kept records stop at a cap.
 */
#include "tovarin/diagnostic/sample_tolerance.hpp"

#include <algorithm>
#include <cmath>

namespace tovarin::diagnostic {

namespace {
constexpr std::size_t mismatch_record_limit = 16;
}

float reference_rms(std::span<const float> host) {
  double squares = 0.0;
  std::uint64_t finite = 0;
  for (float value : host) {
    if (!std::isfinite(value)) continue;
    // Squaring in double keeps large floats finite: 1e30f squared is 1e60, past the range of
    // float.
    squares += double{value} * double{value};
    ++finite;
  }
  return finite == 0 ? 0.0f : static_cast<float>(std::sqrt(squares / static_cast<double>(finite)));
}

bool sample_mismatch(float host, float device, float rms, float atol, float rtol) {
  // Must come first: two equal infinities differ by NaN, and NaN > bound is false, which would
  // read as a match.
  if (!std::isfinite(device) || !std::isfinite(host)) return true;
  const float error = std::abs(device - host);
  const float scaled = std::max(std::abs(host), rms) * rtol;
  const float bound = scaled + atol;
  return error > bound;
}

SampleComparison compare_samples(std::span<const std::uint64_t> indices, std::span<const float> host,
                                 std::span<const float> device, float atol, float rtol) {
  SampleComparison result;
  const float rms = reference_rms(host);
  // Only the length of indices bounds the loop, so host and device need at least as many elements.
  for (std::size_t s = 0; s < indices.size(); ++s) {
    const float error = std::abs(device[s] - host[s]);
    if (sample_mismatch(host[s], device[s], rms, atol, rtol)) {
      ++result.mismatches;
      if (result.records.size() < mismatch_record_limit) result.records.emplace_back(indices[s], host[s], device[s], error);
    }
    if (error > result.maximum_error) result.maximum_error = error;
  }
  return result;
}

}  // namespace tovarin::diagnostic
