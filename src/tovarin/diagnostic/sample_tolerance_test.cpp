/*
 * Checks the tolerance rule on single pairs with hand-worked bounds, the rms on short lists, and
 * the whole comparison on random matrices. The matrix test builds a host matrix and a device copy
 * with small rounding noise and expects no mismatch. It then damages copies of that device matrix
 * and expects mismatches. The generator starts from a fixed seed, so runs with one standard
 * library see the same shapes and values.
 */
#include "tovarin/diagnostic/sample_tolerance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "vez_base/f16.hpp"

namespace tovarin::diagnostic {
namespace {

TEST(SampleTolerance, BoundIsRelativePlusAbsoluteAndEveryNonFiniteValueMismatches) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // With rms 0 and both tolerances 0.03, host 1 has the bound 0.06, so an error of 0.05 passes and
  // 0.07 fails. Host -2 has the bound 0.09, so 0.08 passes and 0.10 fails.
  const struct {
    float host, device;
    bool mismatch;
  } cases[] = {
      {1.0f, 1.05f, false}, {1.0f, 1.07f, true},    {0.0f, 0.029f, false}, {0.0f, 0.031f, true},
      {-2.0f, -2.08f, false}, {-2.0f, -1.90f, true},
      {0.0f, 0.03f, false},                          // exactly at the bound
      {0.0f, std::nextafter(0.03f, 1.0f), true},
      {inf, inf, true},      {1.0f, inf, true},     {1.0f, -inf, true},    {1.0f, nan, true},
      {nan, 1.0f, true},     {inf, 1.0f, true},     {-inf, 1.0f, true},    {nan, nan, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sample_mismatch(c.host, c.device, 0.0f, 0.03f, 0.03f), c.mismatch) << c.host << " " << c.device;
  }
}

// An element smaller than its tensor's rms is held to the rms: its error is that of its neighbours.
TEST(SampleTolerance, SmallElementsOfALargeTensorAreMeasuredAtTheTensorsMagnitude) {
  // At rms 47 a zero host has the bound 47 · 0.03 + 0.03 = 1.44, between the 1.43 and 1.45 cases.
  // Host 100 exceeds the rms and has 100 · 0.03 + 0.03 = 3.03, between errors of 3.0 and 3.1.
  const struct {
    float host, device, rms;
    bool mismatch;
  } cases[] = {
      {2.076f, 1.948f, 47.0f, false},  // 0.128 within 0.03 + 0.03 · 47
      {2.076f, 1.948f, 2.0f, true},    // the same error in a tensor of that element's size
      {0.0f, 1.43f, 47.0f, false},     {0.0f, 1.45f, 47.0f, true},
      {100.0f, 103.0f, 47.0f, false},  // above the rms the element's own magnitude counts
      {100.0f, 103.1f, 47.0f, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sample_mismatch(c.host, c.device, c.rms, 0.03f, 0.03f), c.mismatch)
        << c.host << " " << c.device << " " << c.rms;
  }
  // The infinity is left out of the sum and of the count: (9 + 16) / 2 = 12.5.
  EXPECT_EQ(reference_rms(std::vector<float>{3.0f, -4.0f, std::numeric_limits<float>::infinity()}),
            std::sqrt(12.5f));
  EXPECT_EQ(reference_rms(std::vector<float>{}), 0.0f);
}

float f16_rounded(float x) { return vez_base::f32_from_f16_bits(vez_base::f16_bits_from_f32(x)); }

struct Matrix {
  std::uint32_t rows, columns;
  std::vector<float> values;
  float& at(std::uint32_t r, std::uint32_t c) { return values[std::size_t{r} * columns + c]; }
};

// A row-major matrix of Gaussian values at `scale`, and a device copy that carries a rounding error
// of a few half F16 steps at the matrix's magnitude, as a result summed in blocks and rounded to
// F16 does.
std::pair<Matrix, Matrix> reference_and_device(std::mt19937& random, std::uint32_t rows, std::uint32_t columns,
                                                 float scale) {
  std::normal_distribution<float> gaussian(0.0f, scale);
  std::uniform_real_distribution<float> steps(-6.0f, 6.0f);
  Matrix host{rows, columns, std::vector<float>(std::size_t{rows} * columns)};
  // Copied for its shape only; the loop overwrites every value in both matrices.
  Matrix device = host;
  for (std::size_t i = 0; i < host.values.size(); ++i) {
    host.values[i] = f16_rounded(gaussian(random));
    // The noise is at most 6 · 2^-11 of the scale, about 0.003, a tenth of the relative tolerance
    // of 0.03, which leaves room for the second rounding to F16.
    device.values[i] = f16_rounded(host.values[i] + steps(random) * scale * 0x1p-11f);
  }
  return {host, device};
}

// Treats every element as a sample, so an index is the element's position in row-major order.
SampleComparison compared(const Matrix& host, const Matrix& device) {
  std::vector<std::uint64_t> indices(host.values.size());
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  return compare_samples(indices, host.values, device.values, 0.03f, 0.03f);
}

TEST(SampleTolerance, RoundingAtAnyMagnitudePassesAndMisplacedRowsOrColumnsFail) {
  std::mt19937 random(0x5a3e);
  for (float scale : {0.5f, 1.0f, 7.8f, 47.0f, 280.0f, 4000.0f}) {
    // With at least 8 rows and columns there is a second one to swap with, and the moduli below
    // cannot be zero.
    std::uniform_int_distribution<std::uint32_t> extent(8, 90);
    const std::uint32_t rows = extent(random), columns = extent(random);
    auto [host, device] = reference_and_device(random, rows, columns, scale);
    const SampleComparison right = compared(host, device);
    EXPECT_EQ(right.mismatches, 0u) << scale << " " << rows << "x" << columns;
    // A maximum of zero would mean that the noise never reached the device copy and that the check
    // above proved nothing.
    EXPECT_GT(right.maximum_error, 0.0f) << scale;

    std::uniform_int_distribution<std::uint32_t> row(0, rows - 1), column(0, columns - 1);
    // r1 lies 1 to rows - 1 places after r0, wrapping round, so the two never coincide. With 10
    // rows, r0 = 7 and a draw of 9, 9 % 9 = 0 gives r1 = 8. The columns work the same way.
    const std::uint32_t r0 = row(random), r1 = (r0 + 1 + row(random) % (rows - 1)) % rows;
    const std::uint32_t c0 = column(random), c1 = (c0 + 1 + column(random) % (columns - 1)) % columns;
    Matrix rows_swapped = device, columns_swapped = device, one_wrong = device;
    for (std::uint32_t c = 0; c < columns; ++c) std::swap(rows_swapped.at(r0, c), rows_swapped.at(r1, c));
    for (std::uint32_t r = 0; r < rows; ++r) std::swap(columns_swapped.at(r, c0), columns_swapped.at(r, c1));
    one_wrong.at(r0, c0) = 1000.0f * scale;
    for (const Matrix* wrong : {&rows_swapped, &columns_swapped, &one_wrong}) {
      const SampleComparison failed = compared(host, *wrong);
      EXPECT_GT(failed.mismatches, 0u) << scale << " " << rows << "x" << columns;
      // one_wrong has a single mismatch and the row swap has many, so the record count is checked
      // on both sides of the cap.
      EXPECT_EQ(failed.records.size(), std::min<std::uint64_t>(failed.mismatches, 16)) << scale;
    }
    // Swapped rows of independent values differ almost everywhere.
    EXPECT_GT(compared(host, rows_swapped).mismatches, columns) << scale;
  }
}

}  // namespace
}  // namespace tovarin::diagnostic
