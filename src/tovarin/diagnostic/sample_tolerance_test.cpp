#include "tovarin/diagnostic/sample_tolerance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovarin::diagnostic {
namespace {

TEST(SampleTolerance, BoundIsRelativePlusAbsoluteAndEveryNonFiniteValueMismatches) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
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
    EXPECT_EQ(sample_mismatch(c.host, c.device, 0.03f, 0.03f), c.mismatch) << c.host << " " << c.device;
  }
}

}  // namespace
}  // namespace tovarin::diagnostic
