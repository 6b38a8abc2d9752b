#include "tovarin/diagnostic/host_evaluator.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "vez_base/format.hpp"

namespace tovarin::diagnostic {
namespace {

namespace graph = vez_codegen::graph;
using vez_codegen::mid::Precision;

float bits(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }

graph::Operation operation(graph::OperationKind kind, std::vector<std::uint32_t> inputs, std::uint32_t result) {
  graph::Operation op{{}, {graph::ValueId{result}}, std::move(kind), {}};
  for (std::uint32_t i : inputs) op.inputs.push_back(graph::ValueId{i});
  return op;
}

// Evaluates one operation on inputs 0, 1, ... and returns its result (value 100).
std::expected<HostTensor, DiagnosticError> run(graph::OperationKind kind, std::vector<HostTensor> inputs,
                                               const PrecisionMap& precisions = {}) {
  ValueMap values;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < inputs.size(); ++i) {
    values[graph::ValueId{i}] = inputs[i];
    ids.push_back(i);
  }
  const graph::ComputeGraph graph;
  auto done = evaluate_operations({operation(std::move(kind), ids, 100)}, graph, values, precisions);
  if (!done) return std::unexpected(done.error());
  return values.at(graph::ValueId{100});
}

TEST(HostEvaluator, QuantizeRoundsToHalfPrecisionOnlyForF16) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float x, f16;
  } table[] = {
      {65520.0f, inf},                                  // rounds up past the largest finite
      {65504.0f, 65504.0f},                             // the largest finite
      {-70000.0f, -inf},
      {std::ldexp(1.0f, -25), 0.0f},                    // a tie between 0 and 2^-24: to even
      {std::ldexp(1.5f, -25), std::ldexp(1.0f, -24)},   // above the tie
      {std::ldexp(3.0f, -25), std::ldexp(2.0f, -24)},   // 1.5 steps: to the even 2
      {1.0f + std::ldexp(1.0f, -11), 1.0f},             // normal tie, to even
      {1.0f + std::ldexp(3.0f, -11), 1.0f + std::ldexp(1.0f, -9)},
      {std::ldexp(1.0f, -14), std::ldexp(1.0f, -14)},   // smallest normal
      {-0.0f, -0.0f},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(vez_base::format("{:?}", row.x));
    EXPECT_EQ(bits_of(quantize(Precision::F16, row.x)), bits_of(row.f16));
    EXPECT_EQ(bits_of(quantize(Precision::F32, row.x)), bits_of(row.x));
    EXPECT_EQ(bits_of(quantize(Precision::F8F143(-3), row.x)), bits_of(row.x));
  }
  EXPECT_EQ(bits_of(quantize(Precision::F16, bits(0xFFC12345u))), bits_of(bits(0xFF802000u)));  // the NaN with fraction 1
}

TEST(HostEvaluator, BroadcastAndIndexDecoding) {
  EXPECT_EQ(broadcast_shape({4, 1, 3}, {5, 1}), (std::vector<std::uint32_t>{4, 5, 3}));
  EXPECT_EQ(broadcast_shape({}, {}), std::vector<std::uint32_t>{});
  auto refused = broadcast_shape({2, 3}, {4, 3});
  ASSERT_FALSE(refused);
  EXPECT_EQ(vez_base::to_display(refused.error()), "diagnostic broadcast shapes are incompatible");
  EXPECT_EQ(decode_index(23, {2, 3, 4}), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(decode_index(7, {2, 3, 4}), (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(decode_index(0, {2, 0}), (std::vector<std::uint32_t>{0, 0}));
}

TEST(HostEvaluator, AddBroadcastsBothOperands) {
  // [2, 1, 3] + [2, 1]: a row vector against a column vector.
  const HostTensor left{{2, 1, 3}, {1, 2, 3, 10, 20, 30}}, right{{2, 1}, {100, 200}};
  auto sum = add(left, right);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->shape, (std::vector<std::uint32_t>{2, 2, 3}));
  EXPECT_EQ(sum->values, (std::vector<float>{101, 102, 103, 201, 202, 203, 110, 120, 130, 210, 220, 230}));
  // Rounded in f32: 1 + 2^-24 is 1.
  auto tiny = add({{1}, {1.0f}}, {{1}, {std::ldexp(1.0f, -24)}});
  EXPECT_EQ(tiny->values[0], 1.0f);
}

TEST(HostEvaluator, GemmBroadcastsTransposesAndSumsInOrder) {
  // A [2, 2, 3] (two batches) by B [3, 2], broadcast over the batch.
  const HostTensor a{{2, 2, 3}, {1, 2, 3, 4, 5, 6, -1, 0, 1, 2, 0, -2}}, b{{3, 2}, {1, 0, 0, 1, 1, 1}};
  auto c = run(graph::OperationKind::Gemm{}, {a, b});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->shape, (std::vector<std::uint32_t>{2, 2, 2}));
  EXPECT_EQ(c->values, (std::vector<float>{4, 5, 10, 11, 0, 1, 0, -2}));
  // The same product with both operands stored transposed.
  const HostTensor at{{2, 3, 2}, {1, 4, 2, 5, 3, 6, -1, 2, 0, 0, 1, -2}}, bt{{2, 3}, {1, 0, 1, 0, 1, 1}};
  auto t = run(graph::OperationKind::Gemm{{true, true}}, {at, bt});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->values, c->values);

  // Every product rounded on its own, k ascending, no fused multiply-add: (1 + 2^-12)^2 rounds to
  // 1 + 2^-11 (a tie, to even), which the first term cancels exactly; a fused or reordered sum
  // would leave 2^-24, and any other order 2^-24 too.
  const float e = 1.0f + std::ldexp(1.0f, -12);
  auto exact = run(graph::OperationKind::Gemm{}, {{{1, 2}, {-(1.0f + std::ldexp(1.0f, -11)), e}}, {{2, 1}, {1.0f, e}}});
  ASSERT_TRUE(exact);
  EXPECT_EQ(bits_of(exact->values[0]), 0u);
  // Large and small terms: in this order the small ones vanish one by one.
  auto ordered = run(graph::OperationKind::Gemm{},
                     {{{1, 4}, {1.0f, std::ldexp(1.0f, -24), std::ldexp(1.0f, -24), -1.0f}}, {{4, 1}, {1, 1, 1, 1}}});
  EXPECT_EQ(ordered->values[0], 0.0f);

  const struct {
    HostTensor a, b;
    const char* text;
  } refused[] = {
      {{{3}, {1, 2, 3}}, {{3, 1}, {1, 2, 3}}, "GEMM diagnostic operands must have rank at least two"},
      {{{1, 3}, {1, 2, 3}}, {{2, 1}, {1, 2}}, "GEMM diagnostic inner dimensions differ"},
      {{{2, 1, 1}, {1, 2}}, {{3, 1, 1}, {1, 2, 3}}, "diagnostic broadcast shapes are incompatible"},
  };
  for (const auto& row : refused) {
    auto failed = run(graph::OperationKind::Gemm{}, {row.a, row.b});
    ASSERT_FALSE(failed);
    EXPECT_EQ(vez_base::to_display(failed.error()), row.text);
  }
}

TEST(HostEvaluator, GeluFollowsTheTanhFormStepByStep) {
  // Known answers of the stated f32 sequence with the platform's tanhf.
  auto y = run(graph::OperationKind::Gelu{}, {{{5}, {1.0f, -0.5f, 2.5f, -3.0f, 0.0f}}});
  ASSERT_TRUE(y);
  const std::uint32_t want[] = {0x3f57585c, 0xbe1dfd26, 0x401f08dc, 0xbb6e6200, 0};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(bits_of(y->values[i]), want[i]) << i;
  // Rounded to F16 only when the precision map says the value is stored so.
  auto stored = run(graph::OperationKind::Gelu{}, {{{1}, {1.0f}}}, {{graph::ValueId{100}, Precision::F16}});
  EXPECT_EQ(stored->values[0], quantize(Precision::F16, bits(0x3f57585c)));
}

TEST(HostEvaluator, SplitHeadsMovesColumnBlocksIntoBatches) {
  std::vector<float> x(2 * 2 * 4);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
  auto y = run(graph::OperationKind::SplitHeads{{2}}, {{{2, 2, 4}, x}});
  ASSERT_TRUE(y);
  EXPECT_EQ(y->shape, (std::vector<std::uint32_t>{4, 2, 2}));
  EXPECT_EQ(y->values, (std::vector<float>{0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15}));
  EXPECT_EQ(vez_base::to_display(run(graph::OperationKind::SplitHeads{{3}}, {{{2, 2, 4}, x}}).error()),
            "SplitHeads diagnostic width is not divisible by heads");
  EXPECT_EQ(vez_base::to_display(run(graph::OperationKind::SplitHeads{{2}}, {{{16}, x}}).error()),
            "SplitHeads diagnostic input must have rank three");
}

TEST(HostEvaluator, AttentionSoftmaxWithScaleCausalMaskAndEmptyKeys) {
  // Three query rows over two keys, scale 0.5; known answers of the stated f32 sequence.
  const HostTensor q{{1, 3, 1}, {1.0f, 2.0f, 0.5f}}, k{{1, 2, 1}, {0.0f, 1.0f}}, v{{1, 2, 2}, {1.0f, -2.0f, 3.0f, 0.25f}};
  const graph::AttentionScale half = graph::AttentionScale::value(0.5f);
  auto full = run(graph::OperationKind::FlashAttention{{false, half}}, {q, k, v});
  ASSERT_TRUE(full);
  const std::uint32_t want[] = {0x400facbf, 0xbf1976a3, 0x401d9354, 0xbeb5d20e, 0x4007f567, 0xbf3c2fb4};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(bits_of(full->values[i]), want[i]) << i;
  // Causal: row 0 sees key 0 only; the later rows, past the key count, see every key.
  auto causal = run(graph::OperationKind::FlashAttention{{true, half}}, {q, k, v});
  ASSERT_TRUE(causal);
  EXPECT_EQ(causal->values[0], 1.0f);
  EXPECT_EQ(causal->values[1], -2.0f);
  for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(bits_of(causal->values[i]), want[i]) << i;
  auto none = run(graph::OperationKind::FlashAttention{}, {q, {{1, 0, 1}, {}}, {{1, 0, 2}, {}}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->values, std::vector<float>(6, 0.0f));

  const struct {
    HostTensor q, k, v;
    const char* text;
  } refused[] = {
      {{{3, 1}, {}}, k, v, "attention query must have rank three"},
      {q, {{2, 1}, {}}, {{2}, {}}, "attention key must have rank three"},
      {q, k, {{2, 2}, {}}, "attention value must have rank three"},
      {q, {{1, 2, 2}, {}}, v, "attention diagnostic shapes are incompatible"},
  };
  for (const auto& row : refused) {
    EXPECT_EQ(vez_base::to_display(run(graph::OperationKind::FlashAttention{}, {row.q, row.k, row.v}).error()), row.text);
  }
}

// x carried, w invariant, s iterated: x ← gemm(x, w) + s_t, with the sum stored as `body_sum`.
struct RepeatFixture {
  graph::ComputeGraph graph;
  ValueMap values;
  static constexpr std::uint32_t body_sum = 21, result = 30;

  explicit RepeatFixture(std::uint32_t count) {
    const float step = std::ldexp(1.0f, -12);  // a quarter of F16's step at 1
    values[graph::ValueId{0}] = {{1, 1}, {1.0f}};
    values[graph::ValueId{1}] = {{1, 1}, {1.0f}};
    values[graph::ValueId{2}] = {{1, 1}, {step}};
    values[graph::ValueId{3}] = {{1, 1}, {2.0f * step}};
    graph.sequences.push_back({"s", {graph::ValueId{2}, graph::ValueId{3}, graph::ValueId{2}, graph::ValueId{3}}, {}});
    graph::OperationKind::Repeat repeat{count, 1, 1, {graph::ValueSequenceId{0}}, {}};
    repeat.body.parameters = {graph::ValueId{10}, graph::ValueId{11}, graph::ValueId{12}};
    repeat.body.operations = {operation(graph::OperationKind::Gemm{}, {10, 11}, 20),
                              operation(graph::OperationKind::Add{}, {20, 12}, body_sum)};
    repeat.body.yields = {graph::ValueId{body_sum}};
    graph.operations = {operation(repeat, {0, 1}, result)};
  }
  float run(const PrecisionMap& precisions) {
    auto done = evaluate_operations(graph.operations, graph, values, precisions);
    EXPECT_TRUE(done);
    EXPECT_FALSE(values.contains(graph::ValueId{body_sum})) << "a body value reached the outer map";
    return values.at(graph::ValueId{result}).values[0];
  }
};

TEST(HostEvaluator, RepeatCarriesFeedsSequenceEntriesAndRoundsBodyValues) {
  const float step = std::ldexp(1.0f, -12);
  // Unrounded: 1 + s_0 + s_1 + s_2 + s_3, entry t in iteration t.
  EXPECT_EQ(RepeatFixture(4).run({}), 1.0f + 6.0f * step);
  EXPECT_EQ(RepeatFixture(1).run({}), 1.0f + step);
  EXPECT_EQ(RepeatFixture(2).run({}), 1.0f + 3.0f * step);
  // The card stores the body's sum in F16 on every iteration: 1 + 2^-12 and 1 + 2^-11 round
  // back to 1 (a tie, to even), so nothing accumulates; rounding only the result would give
  // F16(1 + 6 · 2^-12) = 1 + 2^-9.
  EXPECT_EQ(RepeatFixture(4).run({{graph::ValueId{RepeatFixture::body_sum}, Precision::F16}}), 1.0f);
  EXPECT_EQ(RepeatFixture(4).run({{graph::ValueId{RepeatFixture::result}, Precision::F16}}),
            1.0f + std::ldexp(1.0f, -9));  // 1.5 steps, a tie to even
  // No iterations: the carried input itself.
  EXPECT_EQ(RepeatFixture(0).run({}), 1.0f);
}

TEST(HostEvaluator, PrecisionMapTakesCheckpointsLastRecordAndRepeatBodies) {
  vez_codegen::package::DiagnosticPackage package;
  package.repeat_body_precisions = {{graph::ValueId{4}, Precision::F16}};
  package.checkpoints = {{{{{}, {}, {}, 7, Precision::F16}, {{}, {}, {}, 8, Precision::F32}}, 0, 0},
                         {{{{}, {}, {}, 7, Precision::F32}}, 1, 1}};
  EXPECT_EQ(precision_map(package),
            (PrecisionMap{{graph::ValueId{4}, Precision::F16}, {graph::ValueId{7}, Precision::F32},
                          {graph::ValueId{8}, Precision::F32}}));

  // `evaluate` rounds the body values the package names on every iteration.
  RepeatFixture fixture(4);
  package.repeat_body_precisions = {{graph::ValueId{RepeatFixture::body_sum}, Precision::F16}};
  package.checkpoints = {{{{{1, 1}, {}, {}, RepeatFixture::result, Precision::F16}}, 0, 0}};
  auto evaluated = evaluate(fixture.graph, package, fixture.values);
  ASSERT_TRUE(evaluated);
  EXPECT_EQ(evaluated->at(graph::ValueId{RepeatFixture::result}).values, std::vector<float>{1.0f});
}

}  // namespace
}  // namespace tovarin::diagnostic
