// Whether the device samples of one tensor agree with their host reference values.
#pragma once

#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

namespace tovarin::diagnostic {

// (element index, host value, device value, absolute error)
using MismatchRecord = std::tuple<std::uint64_t, float, float, float>;

// The root mean square of the finite host values, in f64 rounded to f32; 0 without any. The
// rounding error of a kernel result follows the magnitude of the values it sums, which is the
// tensor's typical magnitude, not the element's own: a small element of a large tensor carries
// the same absolute error as its neighbours.
float reference_rms(std::span<const float> host);

// A mismatch when |device − host| > max(|host|, rms) · rtol + atol (product and sum rounded to
// f32; an error exactly at the bound passes), and whenever either value is not finite: a device
// infinity or NaN is never a right answer, and a host NaN or infinity means the reference itself
// went wrong (overflow or an invalid operation), so no device value can be checked against it.
bool sample_mismatch(float host, float device, float rms, float atol, float rtol);

struct SampleComparison {
  std::uint64_t mismatches = 0;
  std::vector<MismatchRecord> records;  // the first 16 mismatches, by increasing element index
  float maximum_error = 0.0f;           // NaN errors ignored
};

// Sample s is element `indices[s]`, with `host[s]` and `device[s]`; indices ascend.
SampleComparison compare_samples(std::span<const std::uint64_t> indices, std::span<const float> host,
                                 std::span<const float> device, float atol, float rtol);

}  // namespace tovarin::diagnostic
