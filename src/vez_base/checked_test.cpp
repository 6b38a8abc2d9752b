/*
 * Pins the integer helpers and the half-precision conversions at the values where their results
 * change: the last one that fits, the first that does not, and exact ties. Half-precision cases
 * compare bit patterns rather than floats, because 0.0f equals -0.0f and a NaN equals nothing. The
 * last test walks all 65536 half patterns, so the hand-picked table only has to cover rounding.
 */
#include "vez_base/checked.hpp"

#include <gtest/gtest.h>

#include "vez_base/f16.hpp"
#include "vez_base/format.hpp"

#include <bit>
#include <cmath>

namespace vez_base {
namespace {

TEST(Checked, OverflowIsEmptyAndCostsSaturate) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(checked_add<std::uint64_t>(max, 1), std::nullopt);
  EXPECT_EQ(checked_add<std::uint64_t>(max - 1, 1), max);
  EXPECT_EQ(checked_mul<std::uint32_t>(65536, 65536), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint32_t>(1, 2), std::nullopt);
  EXPECT_EQ(saturating_add<std::uint64_t>(max, 5), max);
  EXPECT_EQ(saturating_mul<std::uint64_t>(max / 2, 3), max);
  EXPECT_EQ(saturating_sub<std::uint64_t>(3, 5), 0u);
  // The remainder is 1, so 16383 is added. On the next line the remainder is 15 and adding 1
  // passes the 32-bit maximum, so the result is empty rather than 0.
  EXPECT_EQ(checked_round_up<std::uint32_t>(16385, 16384), 32768u);
  EXPECT_EQ(checked_round_up<std::uint32_t>(0xFFFFFFFFu, 16), std::nullopt);
  EXPECT_EQ(div_ceil<std::uint32_t>(729, 64), 12u);
}

TEST(Checked, NarrowingNamesTheStandardText) {
  EXPECT_EQ(narrow<std::uint16_t>(65535u).value(), 65535u);
  auto failed = narrow<std::uint16_t>(65536u);
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_display(failed.error()), "out of range integral type conversion attempted");
  // The range check compares by value, so -1 is refused and not taken as 0xFFFFFFFF, which would
  // fit.
  EXPECT_FALSE(narrow<std::uint32_t>(-1));
}

TEST(F16, RoundsToNearestEven) {
  const std::pair<float, std::uint16_t> cases[] = {
      {0.0f, 0x0000},         {-0.0f, 0x8000},        {1.0f, 0x3C00},
      {-2.0f, 0xC000},        {65504.0f, 0x7BFF},     {65520.0f, 0x7C00},  // rounds up to infinity
      {65519.0f, 0x7BFF},     {5.9604645e-8f, 0x0001}, {2.9802322e-8f, 0x0000},  // tie to even (0)
      {8.940697e-8f, 0x0002},  // 1.5 units: tie to even (2)
      {6.1035156e-5f, 0x0400}, {1.0009766f, 0x3C01},   {1.00048828125f, 0x3C00},  // tie to even
      {1.00146484375f, 0x3C02}, {INFINITY, 0x7C00},    {-INFINITY, 0xFC00},
  };
  for (const auto& [value, bits] : cases) {
    EXPECT_EQ(f16_bits_from_f32(value), bits) << format("{:?}", value);
  }
  EXPECT_TRUE(std::isnan(round_to_f16(NAN)));
  // A NaN's payload is dropped but its sign is kept.
  EXPECT_EQ(f16_bits_from_f32(std::bit_cast<float>(0x7FC12345u)), 0x7C01);
  EXPECT_EQ(f16_bits_from_f32(std::bit_cast<float>(0xFF800001u)), 0xFC01);
}

TEST(F16, EveryHalfRoundTrips) {
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    float value = f32_from_f16_bits(static_cast<std::uint16_t>(bits));
    // NaN patterns are left out since their payload does not survive the way back.
    if (std::isnan(value)) continue;
    ASSERT_EQ(f16_bits_from_f32(value), bits) << bits;
  }
  EXPECT_EQ(f32_from_f16_bits(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(f32_from_f16_bits(0x03FF), std::ldexp(1023.0f, -24));
}

}  // namespace
}  // namespace vez_base
