/*
 * Pins down the exact text that templates and debug forms produce, from float notation and integer
 * radix forms to escapes, containers and misuse. Three small local types stand for the ways a type
 * can join in: a record with named fields, a tuple form that also has a display form, and a record
 * without fields. Their formatting functions are found by argument-dependent lookup, so they must
 * stay in the same namespace as the types.
 */
#include "vez_base/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vez_base {
namespace {

struct Point {
  std::uint32_t x;
  std::optional<std::string> label;
};
void debug_fmt(std::string& out, const Point& p) { debug_record(out, "Point", "x", p.x, "label", p.label); }

struct ValueId {
  std::uint32_t index;
};
void debug_fmt(std::string& out, const ValueId& id) { debug_tuple(out, "ValueId", id.index); }
// The display form differs from the debug form, so a test can tell which of the two a placeholder
// chose.
void display_fmt(std::string& out, const ValueId& id) { out += vez_base::format("v{}", id.index); }

struct Empty {};
void debug_fmt(std::string& out, const Empty&) { debug_record(out, "Empty"); }

// The plain form never uses an exponent and drops ".0", but it keeps the sign of negative zero.
TEST(Format, ReportFloats) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},
      {0.05, "0.05"},
      {0.0000001, "0.0000001"},
      {1e20, "100000000000000000000"},
      {-2.5, "-2.5"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format("{}", value), expected) << expected;
  // Fails if a float is widened to double before its shortest digits are sought.
  EXPECT_EQ(format("{}", 0.1f), "0.1");
  EXPECT_EQ(format("{}", 0.03f), "0.03");
}

TEST(Format, FixedPrecisionRoundsCorrectly) {
  EXPECT_EQ(format("{:.6}", 1.0), "1.000000");
  EXPECT_EQ(format("{:.2}", 0.125), "0.12");  // exactly representable tie: to even
  // Also an exact tie, but 37 is odd, so it goes up to 38.
  EXPECT_EQ(format("{:.2}", 0.375), "0.38");
  EXPECT_EQ(format("{:.3}", 2.0 / 3.0), "0.667");
  EXPECT_EQ(format("{:.6}", 1e-7), "0.000000");
  EXPECT_EQ(format("{:.6}", -1.5e-6), "-0.000002");
  EXPECT_EQ(format("{:.2}", std::nan("")), "NaN");
  EXPECT_EQ(format("{:.1}", 0.05f), "0.1");  // the f32 nearest 0.05 lies above it
}

TEST(Format, DebugFloats) {
  // Both switch points are covered: 0.0001 and 9999999999999998.0, the last double below 1e16,
  // stay fixed, while 1e16 itself takes the exponent.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},   {1e-5, "1e-5"},     {-0.0, "-0.0"},  {0.0, "0.0"},    {1e16, "1e16"},
      {1.5e16, "1.5e16"}, {9999999999999998.0, "9999999999999998.0"}, {0.0001, "0.0001"},
      {0.25, "0.25"}, {std::nan(""), "NaN"}, {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format("{:?}", value), expected) << expected;
  EXPECT_EQ(to_debug(0.1f), "0.1");
  EXPECT_EQ(to_debug(1e-5f), "1e-5");
}

TEST(Format, Integers) {
  EXPECT_EQ(format("{:#x}", 0u), "0x0");
  EXPECT_EQ(format("{:#x}", 0x4950553231000001ull), "0x4950553231000001");
  EXPECT_EQ(format("{:08x}", 0xBEEFu), "0000beef");
  EXPECT_EQ(format("{:x}", 255), "ff");
  EXPECT_EQ(format("{:X}", 255u), "FF");
  // The width of 10 includes the prefix: two characters of "0x", four zeros, four digits.
  EXPECT_EQ(format("{:#010x}", 0x1234u), "0x00001234");
  // Shows the mask to the argument's own 8 bits.
  EXPECT_EQ(format("{:x}", std::int8_t{-1}), "ff");
  EXPECT_EQ(format("{:>5}: {}", 0, "m"), "    0: m");
  EXPECT_EQ(format("{:5}|", 42), "   42|");
  EXPECT_EQ(format("{:<5}|", 42), "42   |");
  // The one value whose magnitude does not fit in int64.
  EXPECT_EQ(format("{}", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(format("{}", std::uint8_t{200}), "200");
}

TEST(Format, TextAndEscapes) {
  EXPECT_EQ(format("{{}} {} {}", "a", std::string("b")), "{} a b");
  EXPECT_EQ(format("{:?}", "say \"hi\"\n\t\\"), R"("say \"hi\"\n\t\\")");
  // Control characters without a short escape take the braced hexadecimal form.
  EXPECT_EQ(format("{:?}", std::string("\x01\x7f")), R"("\u{1}\u{7f}")");
  EXPECT_EQ(format("{:?}", std::string("é")), "\"é\"");
  EXPECT_EQ(format("[{:^7}]", "ab"), "[  ab   ]");
  // "é" is two bytes but one character, so three fills are needed, not two.
  EXPECT_EQ(format("[{:*>4}]", "é"), "[***é]");
  EXPECT_EQ(format("{:.2}", "abc"), "ab");
  EXPECT_EQ(lossy_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_TRUE(is_valid_utf8("é"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));  // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

TEST(Format, DebugForms) {
  EXPECT_EQ(to_debug(Point{7, std::nullopt}), "Point { x: 7, label: None }");
  EXPECT_EQ(to_debug(Point{7, "a\"b"}), R"(Point { x: 7, label: Some("a\"b") })");
  EXPECT_EQ(to_debug(Empty{}), "Empty");
  EXPECT_EQ(format("{:?}", Empty{}), "Empty");  // a type with only a debug form
  // Compiles, because whether `{}` or `{:?}` is asked for is known only when the template is read;
  // the missing display form therefore shows up as an exception.
  EXPECT_THROW(format("{}", Empty{}), std::logic_error);
  EXPECT_EQ(to_debug(ValueId{7}), "ValueId(7)");
  EXPECT_EQ(format("{} {:?}", ValueId{3}, ValueId{3}), "v3 ValueId(3)");
  EXPECT_EQ(to_debug(std::vector<std::uint32_t>{1, 2}), "[1, 2]");
  EXPECT_EQ(to_debug(std::vector<std::uint32_t>{}), "[]");
  EXPECT_EQ(to_debug(std::pair<int, double>{1, 2.0}), "(1, 2.0)");
  EXPECT_EQ(to_debug(std::tuple<int, bool, std::string>{1, true, "x"}), R"((1, true, "x"))");
  EXPECT_EQ(to_debug(std::map<std::string, int>{{"a", 1}, {"b", 2}}), R"({"a": 1, "b": 2})");
  EXPECT_EQ(to_debug(std::optional<std::vector<ValueId>>{{ValueId{1}}}), "Some([ValueId(1)])");
  std::expected<int, std::string> ok = 3, err = std::unexpected(std::string("bad"));
  EXPECT_EQ(to_debug(ok), "Ok(3)");
  EXPECT_EQ(to_debug(err), R"(Err("bad"))");
  std::variant<ValueId, Empty> v = Empty{};
  // A variant prints just the alternative it holds, with no wrapper around it.
  EXPECT_EQ(to_debug(v), "Empty");
}

// In order: too few arguments, too many, an unknown type letter and a lone closing brace.
TEST(Format, MisuseIsABrokenInvariant) {
  EXPECT_THROW(format("{}"), std::logic_error);
  EXPECT_THROW(format("x", 1), std::logic_error);
  EXPECT_THROW(format("{:q}", 1), std::logic_error);
  EXPECT_THROW(format("}", 1), std::logic_error);
}

}  // namespace
}  // namespace vez_base
