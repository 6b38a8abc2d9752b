/*
 * Checks which step lists validate_steps accepts and the exact message for each one it refuses,
 * then checks the active_exchange query. Small builders start from steps that are otherwise valid,
 * so a case breaks one rule at a time unless it is testing which check comes first. Lists are
 * validated as top-level programs, and cases that need a repeat's context wrap their step in one.
 */
#include "vez_codegen/emit/validate_steps.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_codegen/emit/test_steps.hpp"

namespace vez_codegen {
namespace {

using namespace testing;

// Starts from a valid participating row, so only the shape of the setup can fail. Offsets and
// values are passed separately to allow lengths that differ.
ExchangeStep with_setup(std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> values) {
  auto step = active_exchange(0x60000);
  step.setup = ExchangeSetupPatch{std::move(offsets), 0x60010, std::move(values), 0x60020};
  return step;
}

// The row has two words, which makes 0 and 1 the valid word offsets; the default table address is
// a multiple of 4.
ExchangeStep with_patch(std::vector<std::uint32_t> values, std::uint32_t word_offset, std::uint32_t table = 0x60040) {
  auto step = exchange({0x78000001, return_word}, 0x60000);
  step.patches = {ExchangePatch{std::move(values), table, word_offset}};
  return step;
}

// The default count of 4 matches the four-value patches below, and two pointers make indexes 0 and
// 1 available.
TileStep in_repeat(TileStep step, std::uint32_t count = 4, std::size_t pointers = 2) {
  return repeat(count, std::vector<RepeatPointer>(pointers, RepeatPointer{0x60000, 16}), {std::move(step)});
}

TEST(ValidateSteps, Messages) {
  const std::vector<std::uint32_t> four{1, 2, 3, 4};
  struct Case {
    const char* name;
    std::vector<TileStep> steps;
    const char* error;  // nullptr: valid
  };
  // These are the messages without the common prefix, which is added at the comparison.
  const char* boundary = "exchange phase has an invalid boundary or timed program";
  const char* participation = "exchange participation does not match timed program";
  const char* setup = "exchange setup patch has an invalid shape";
  const char* patch = "exchange patch has invalid shape or address";
  const char* pointer_error = "compute address refers to an unavailable repeat pointer";
  // Works on its own copy and changes only the flag, leaving a row whose program still passes the
  // boundary check.
  auto flipped = [](ExchangeStep step) {
    step.participating = !step.participating;
    return step;
  };
  // Some cases fix the order of the checks. The repeat with count 0 holds a compute step with an
  // empty symbol, yet the count is reported, so it is tested before the body. In the last case
  // both steps are invalid and the first one's message is expected. The limit of 7 is tested from
  // both sides, with 4 + 3 arguments accepted and 4 + 4 refused.
  const Case cases[] = {
      {"empty list", {}, nullptr},
      {"idle and active rows", {idle_exchange(0x60000), active_exchange(0x60004)}, nullptr},
      {"idle row marked participating", {flipped(idle_exchange(0x60000))}, participation},
      {"two-word row not participating", {flipped(active_exchange(0x60000))}, participation},
      {"row without return word", {exchange({0x40A00004}, 0x60000)}, boundary},
      {"empty row", {exchange({}, 0x60000)}, boundary},
      {"unaligned row", {active_exchange(0x60002)}, boundary},
      {"row holding the entry word", {exchange({0x41800003, return_word}, 0x60000)}, boundary},
      {"row holding the idle word", {exchange({0x40C00000, return_word}, 0x60000)}, boundary},
      {"setup 3 offsets 2 values", {with_setup({0, 4, 8}, {1, 2})}, setup},
      {"setup empty", {with_setup({}, {})}, setup},
      {"setup matching", {with_setup({4}, {0x78000101})}, nullptr},
      {"patch outside a repeat", {with_patch(four, 0)}, patch},
      {"patch fits its repeat", {in_repeat(with_patch(four, 0))}, nullptr},
      {"patch 3 values in count 4", {in_repeat(with_patch({1, 2, 3}, 0))}, patch},
      {"patch word offset past row", {in_repeat(with_patch(four, 2))}, patch},
      {"patch table unaligned", {in_repeat(with_patch(four, 0, 0x60042))}, patch},
      {"4 operands 3 scalars",
       {compute("k", {absolute(1), absolute(2), absolute(3), absolute(4)}, {5, 6, 7}, absolute(0))},
       nullptr},
      {"4 operands 4 scalars",
       {compute("gemm", {absolute(1), absolute(2), absolute(3), absolute(4)}, {5, 6, 7, 8}, absolute(0))},
       "kernel gemm needs 8 input/argument registers; 1..=7 are supported"},
      {"no operands", {compute("copy", {}, {3, 4}, absolute(0))},
       "kernel copy needs 2 input/argument registers; 1..=7 are supported"},
      {"empty symbol", {compute("", {absolute(1)}, {}, absolute(0))}, "compute symbol is empty"},
      {"pointer inside its repeat", {in_repeat(compute("k", {pointer(1, 8)}, {}, pointer(0)))}, nullptr},
      {"pointer index 2 of 2", {in_repeat(compute("k", {pointer(2)}, {}, absolute(0)))}, pointer_error},
      {"output pointer index 2 of 2", {in_repeat(compute("k", {absolute(0)}, {}, pointer(2)))}, pointer_error},
      {"pointer outside a repeat", {compute("k", {pointer(0)}, {}, absolute(0))}, pointer_error},
      {"repeat count 0 before its body", {repeat(0, {}, {compute("", {}, {}, absolute(0))})},
       "repeat count must be nonzero"},
      {"nested repeat", {in_repeat(repeat(2, {}, {}))}, "nested finalized repeats are not yet supported"},
      {"checkpoint 1", {checkpoint(3, 1)}, nullptr},
      {"checkpoint 2", {checkpoint(3, 2)}, "checkpoint breakpoint must be zero or one"},
      {"first failure wins", {checkpoint(3, 2), compute("", {}, {}, absolute(0))},
       "checkpoint breakpoint must be zero or one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No enclosing repeat and no patches at the top level; the patch cases inside in_repeat can
    // still pass because the repeat allows patches for its body.
    auto result = validate_steps(c.steps, std::nullopt, false);
    if (!c.error) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a success.
      EXPECT_TRUE(result) << vez_base::to_display(result.error());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(vez_base::to_display(result.error()), std::string("invalid tile program: ") + c.error);
    }
  }
}

TEST(ValidateSteps, ActiveExchange) {
  // Two overloads share this name: the inner call, given an address, builds a participating row,
  // and the outer one is the query under test.
  EXPECT_TRUE(active_exchange(active_exchange(0x60000)));
  EXPECT_FALSE(active_exchange(idle_exchange(0x60000)));
  EXPECT_FALSE(active_exchange(repeat(2, {}, {idle_exchange(0x60000), compute("k", {absolute(1)}, {}, absolute(0))})));
  // One participating row is enough, even after an idle one; the repeat above has only an idle row
  // and a compute step, so it does not count.
  EXPECT_TRUE(active_exchange(repeat(2, {}, {idle_exchange(0x60000), active_exchange(0x60004)})));
  EXPECT_FALSE(active_exchange(checkpoint(1, 1)));
}

}  // namespace
}  // namespace vez_codegen
