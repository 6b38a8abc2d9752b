// Generated inputs, host references and the comparison tolerance of the numerical tests.
//
// The host side is the product's own reference evaluator (tovarin::diagnostic): every operation
// computed from its formula in f32, nothing shared with the card's kernel models. The tests round
// a value to F16 exactly where the lowered program stores it in F16.
//
// Tolerance. docs/kernel-arithmetic.md fixes where the card rounds and how long its f32 sums are,
// so the distance between a device result and the host reference has a budget, counted in half
// F16 steps (a relative 2^-11) at the value's magnitude:
//   - a value stored in F16 on both sides: 2 (each side rounds once, possibly in opposite
//     directions);
//   - a GEMM of inner length K: one more for every inner block after the first (the card rounds
//     each block's sum to F16, the host sums all of K in f32 and rounds once), one for every
//     level of a parallel reduction tree (each reduction rounds its sum), and K · 2^-13 for two
//     f32 sums of length K added in different groupings (K · 2^-24 relative);
//   - blocked attention: the F16 probabilities (2) and one F16 partial output per key block; the
//     online kernel rounds nothing, only its f32 sums differ in order;
//   - attention scores: an absolute error δ_j of score s_j scales its weight exp(s_j − m) by about
//     1 + δ_j, which moves output element c by Σ_j w_j δ_j (v_jc − o_c) (w the normalized weights).
//     A score's error is the F16 rounding of the unscaled score S_j (blocked only: at most
//     |S_j| · 2^-11, times the scale) plus what the query's and key's own budgets put into it (at
//     most σ Σ_t (b_q mag(q_t) |k_jt| + b_k |q_t| mag(k_jt)) · 2^-11). So the scores cost
//     max over elements of Σ_j w_j δ_j |v_jc − o_c| / (2^-11 mag(o_c)) half steps: a term that
//     grows with the scores' size, where a fixed count would fit only small scores;
//   - the budget of an operation's inputs carries into its result (for attention: the value's;
//     the query's and key's go through the scores, above): independent input errors
//     add as a random walk through a sum, which leaves them at about their relative size at the
//     output's magnitude; a repeat adds its body's budget once per iteration.
// The magnitude of an element is the larger of its own size and the root mean square of its
// tensor: partial sums of an element that cancels to near zero are as large as typical elements.
// So element i passes when |got − want| ≤ budget · 2^-11 · max(|want_i|, rms(want)), and never when
// either side is NaN or infinite. A GEMM rounding to F16 after every k instead of every block
// exceeds this by a wide margin (K roundings of up to half a step each).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovarin/diagnostic/host_evaluator.hpp"
#include "tovarin/diagnostic/sample_tolerance.hpp"
#include "vez_base/f16.hpp"
#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"
#include "vez_codegen/mid/mid_program.hpp"

namespace vez_sim::testing {

namespace diagnostic = tovarin::diagnostic;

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

// One graph operation on the host, its result rounded to `stored` (inputs 0, 1, ...).
inline std::vector<float> host_operation(vez_codegen::graph::OperationKind kind, std::vector<diagnostic::HostTensor> inputs,
                                         vez_codegen::mid::Precision stored) {
  namespace graph = vez_codegen::graph;
  diagnostic::ValueMap values;
  graph::Operation operation{{}, {graph::ValueId{1000}}, std::move(kind), {}};
  for (std::uint32_t i = 0; i < inputs.size(); ++i) {
    operation.inputs.push_back(graph::ValueId{i});
    values[graph::ValueId{i}] = std::move(inputs[i]);
  }
  const graph::ComputeGraph none;
  auto done = diagnostic::evaluate_operations({operation}, none, values, {{graph::ValueId{1000}, stored}});
  if (!done) throw std::runtime_error(vez_base::to_display(done.error()));
  return values.at(graph::ValueId{1000}).values;
}

inline std::vector<float> copy(std::span<const float> x) { return {x.begin(), x.end()}; }

// [m, k] × [k, n] in F16.
inline std::vector<float> host_gemm(std::span<const float> a, std::span<const float> b, std::uint32_t m, std::uint32_t k,
                                    std::uint32_t n) {
  return host_operation(vez_codegen::graph::OperationKind::Gemm{}, {{{m, k}, copy(a)}, {{k, n}, copy(b)}},
                        vez_codegen::mid::Precision::F16);
}

inline std::vector<float> host_gelu(std::span<const float> x) {
  return host_operation(vez_codegen::graph::OperationKind::Gelu{},
                        {{{static_cast<std::uint32_t>(x.size())}, copy(x)}}, vez_codegen::mid::Precision::F16);
}

// [1, rows, heads · width] into [heads, rows, width].
inline std::vector<float> host_split_heads(std::span<const float> x, std::uint32_t rows, std::uint32_t heads,
                                           std::uint32_t width) {
  return host_operation(vez_codegen::graph::OperationKind::SplitHeads{{heads}}, {{{1, rows, heads * width}, copy(x)}},
                        vez_codegen::mid::Precision::F16);
}

// Softmax(q kᵀ / sqrt(d)) v per batch-head, in f32 throughout.
inline std::vector<float> host_attention(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                                         std::uint32_t heads, std::uint32_t nq, std::uint32_t nk, std::uint32_t d,
                                         std::uint32_t dv) {
  return host_operation(vez_codegen::graph::OperationKind::FlashAttention{},
                        {{{heads, nq, d}, copy(q)}, {{heads, nk, d}, copy(k)}, {{heads, nk, dv}, copy(v)}},
                        vez_codegen::mid::Precision::F32);
}

// Budgets of the rules above, in half F16 steps.
inline double f32_reordering(std::uint64_t length) { return static_cast<double>(length) / 8192.0; }
inline double gemm_budget(std::uint64_t inner, std::uint32_t inner_block, double inputs = 0.0) {
  return inputs + 2.0 + static_cast<double>((inner + inner_block - 1) / inner_block - 1) + f32_reordering(inner);
}
// Rounded sums on the way from `partitions` partial products to one, `fan_in` at a time.
inline double reduction_levels(std::uint64_t partitions, std::uint64_t fan_in) {
  double levels = 0.0;
  for (; partitions > 1; partitions = (partitions + fan_in - 1) / fan_in) levels += 1.0;
  return levels;
}

// One attention's operands as its budget reads them (query [heads, queries, width], key [heads,
// keys, width], value [heads, keys, value width]) and the budgets they carry.
struct AttentionOperands {
  std::span<const float> query, key, value;
  std::uint32_t heads = 0, queries = 0, keys = 0, width = 0, value_width = 0;
  vez_codegen::graph::AttentionOptions options{};
  double query_budget = 0.0, key_budget = 0.0, value_budget = 0.0;
};

// The root mean square of `x`.
inline double root_mean_square(std::span<const float> x) {
  double squares = 0.0;
  for (float v : x) squares += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(squares / static_cast<double>(x.size()));
}

// The half steps that the scores' errors cost at the output's magnitude, by the rule above;
// `rounded_scores` when the kernel stores the unscaled scores in F16.
inline double score_budget(const AttentionOperands& a, bool rounded_scores) {
  const double scale = a.options.scale.kind() == vez_codegen::graph::AttentionScale::Kind::ValueBits
                           ? std::bit_cast<float>(a.options.scale.bits())
                           : 1.0 / std::sqrt(static_cast<double>(a.width));
  const double query_rms = root_mean_square(a.query), key_rms = root_mean_square(a.key);
  const std::size_t outputs = std::size_t{a.heads} * a.queries * a.value_width;
  std::vector<double> output(outputs), cost(outputs);  // o_c, and Σ_j w_j δ_j |v_jc − o_c| / 2^-11
  std::vector<double> score, error;
  for (std::uint64_t row = 0; row < std::uint64_t{a.heads} * a.queries; ++row) {
    const std::uint64_t head = row / a.queries;
    const std::uint64_t count = a.options.causal ? std::min<std::uint64_t>(row % a.queries + 1, a.keys) : a.keys;
    const float* q = a.query.data() + row * a.width;
    score.assign(count, 0.0);
    error.assign(count, 0.0);
    double largest = -std::numeric_limits<double>::infinity();
    for (std::uint64_t j = 0; j < count; ++j) {
      const float* k = a.key.data() + (head * a.keys + j) * a.width;
      double dot = 0.0, through_inputs = 0.0;
      for (std::uint32_t t = 0; t < a.width; ++t) {
        dot += static_cast<double>(q[t]) * k[t];
        through_inputs += a.query_budget * std::max<double>(std::abs(q[t]), query_rms) * std::abs(k[t]) +
                          a.key_budget * std::abs(q[t]) * std::max<double>(std::abs(k[t]), key_rms);
      }
      score[j] = dot * scale;
      error[j] = scale * ((rounded_scores ? std::abs(dot) : 0.0) + through_inputs);
      largest = std::max(largest, score[j]);
    }
    double total = 0.0;
    for (double& s : score) total += (s = std::exp(s - largest));
    double* o = output.data() + row * a.value_width;
    double* c = cost.data() + row * a.value_width;
    for (std::uint64_t j = 0; j < count; ++j) {
      const float* v = a.value.data() + (head * a.keys + j) * a.value_width;
      for (std::uint32_t x = 0; x < a.value_width; ++x) o[x] += score[j] / total * v[x];
    }
    for (std::uint64_t j = 0; j < count; ++j) {
      const float* v = a.value.data() + (head * a.keys + j) * a.value_width;
      for (std::uint32_t x = 0; x < a.value_width; ++x) c[x] += score[j] / total * error[j] * std::abs(v[x] - o[x]);
    }
  }
  double squares = 0.0;
  for (double o : output) squares += o * o;
  const double rms = outputs == 0 ? 0.0 : std::sqrt(squares / static_cast<double>(outputs));
  double worst = 0.0;
  for (std::size_t i = 0; i < outputs; ++i) {
    const double magnitude = std::max(std::abs(output[i]), rms);
    if (magnitude > 0.0) worst = std::max(worst, cost[i] / magnitude);
  }
  return worst;
}

inline double blocked_attention_budget(const AttentionOperands& a) {
  return a.value_budget + 2.0 + static_cast<double>((a.keys + 63) / 64) + f32_reordering(a.keys + a.width) +
         score_budget(a, true);
}
inline double online_attention_budget(const AttentionOperands& a) {
  return a.value_budget + f32_reordering(a.keys + a.width) + score_budget(a, false);
}

// The first element outside the budget, as text; empty when all match.
inline std::string f16_mismatch(std::span<const float> got, std::span<const float> want, double budget) {
  if (got.size() != want.size()) return vez_base::format("{} elements, expected {}", got.size(), want.size());
  const auto rms = static_cast<float>(root_mean_square(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const float magnitude = std::max(std::abs(want[i]), rms);
    const float bound = static_cast<float>(budget * std::ldexp(1.0, -11) * magnitude);
    if (diagnostic::sample_mismatch(want[i], got[i], 0.0f, bound, 0.0f)) {
      return vez_base::format("element {}: {} instead of {} (allowed {} at budget {})", i, got[i], want[i], bound, budget);
    }
  }
  return {};
}

// What a lowered program stores: the precision of every graph value its mid-level values hold (a
// converted copy after its source, so the last representation wins), repeat bodies included.
inline diagnostic::PrecisionMap stored_precisions(const vez_codegen::mid::MidGraph& program) {
  diagnostic::PrecisionMap out;
  auto walk = [&](auto&& self, const std::vector<vez_codegen::mid::MidOperation>& operations) -> void {
    for (const auto& operation : operations) {
      for (auto id : operation.results) {
        const auto& value = program.values[id.value];
        out.insert_or_assign(value.graph_value, value.tensor_type.format.precision);
      }
      if (const auto* repeat = std::get_if<vez_codegen::mid::MidOperationKind::Repeat>(&operation.kind)) {
        self(self, repeat->repeat.body.operations);
      }
    }
  };
  walk(walk, program.operations);
  return out;
}

// The budget of every mid-level value of a planned program, by the rules above; `host` holds the
// reference values of its graph, which the attention budgets read.
inline std::map<std::uint32_t, double> rounding_budgets(const vez_codegen::mid::MidGraph& program,
                                                         const diagnostic::ValueMap& host) {
  namespace mid = vez_codegen::mid;
  std::map<std::uint32_t, double> budget;
  auto of = [&](mid::MidValueId id) { return budget[id.value]; };
  auto stores_f16 = [&](mid::MidValueId id) {
    return program.values[id.value].tensor_type.format.precision.kind() == mid::Precision::Kind::F16;
  };
  auto walk = [&](auto&& self, const std::vector<mid::MidOperation>& operations) -> void {
    for (const auto& operation : operations) {
      double inputs = 0.0;
      for (auto id : operation.inputs) inputs = std::max(inputs, of(id));
      const mid::MidValueId result = operation.results.front();
      double out = inputs;
      std::visit(
          vez_base::Overloaded{
              [&](const mid::MidOperationKind::Operator& op) {
                const auto& dims = program.values[operation.inputs.front().value].tensor_type.shape.dimensions;
                std::visit(vez_base::Overloaded{
                               [&](const mid::MidOperator::Gemm& g) {
                                 const std::uint64_t inner = g.options.transpose_left ? dims[dims.size() - 2] : dims.back();
                                 const auto* blocked =
                                     std::get_if<mid::OperatorDispatch::BlockedGemm>(&operation.operator_plan->dispatch);
                                 std::uint32_t block = blocked ? blocked->inner_block : 16;
                                 double levels = 0.0;
                                 std::uint64_t per_partition = inner;
                                 if (blocked) {
                                   if (const auto* reduction = std::get_if<mid::GemmDistribution::ParallelReduction>(
                                           &blocked->distribution)) {
                                     per_partition = (inner + reduction->inner_partitions - 1) / reduction->inner_partitions;
                                     levels = reduction_levels(reduction->inner_partitions, reduction->reduction_fan_in);
                                   }
                                 }
                                 out = gemm_budget(per_partition, block, inputs) + levels;
                               },
                               [&](const mid::MidOperator::FlashAttention& f) {
                                 auto operand = [&](std::size_t i) -> const diagnostic::HostTensor& {
                                   return host.at(program.values[operation.inputs[i].value].graph_value);
                                 };
                                 const diagnostic::HostTensor &q = operand(0), &k = operand(1), &v = operand(2);
                                 const AttentionOperands a{q.values, k.values, v.values, q.shape[0], q.shape[1],
                                                           k.shape[1], q.shape[2], v.shape[2], f.options,
                                                           of(operation.inputs[0]), of(operation.inputs[1]),
                                                           of(operation.inputs[2])};
                                 const bool blocked =
                                     std::holds_alternative<mid::OperatorDispatch::BlockedAttention>(operation.operator_plan->dispatch);
                                 out = blocked ? blocked_attention_budget(a) : online_attention_budget(a);
                               },
                               [&](const mid::MidOperator::SplitHeads&) {},
                               [&](const auto&) { out = inputs + (stores_f16(result) ? 2.0 : 1.0); },
                           },
                           static_cast<const mid::MidOperator::variant&>(op.operator_));
              },
              [&](const mid::MidOperationKind::CastPrecision&) { out = inputs + (stores_f16(result) ? 2.0 : 0.0); },
              [&](const mid::MidOperationKind::Rearrange&) {},
              [&](const mid::MidOperationKind::Repeat& r) {
                const mid::MidRegion& body = r.repeat.body;
                for (std::size_t i = 0; i < body.arguments.size() && i < operation.inputs.size(); ++i) {
                  budget[body.arguments[i].value] = of(operation.inputs[i]);
                }
                for (const auto& sequence : r.repeat.iterated_inputs) {
                  const std::size_t argument = r.repeat.carried_inputs + r.repeat.invariant_inputs +
                                               static_cast<std::size_t>(&sequence - r.repeat.iterated_inputs.data());
                  double worst = 0.0;
                  for (auto id : sequence) worst = std::max(worst, of(id));
                  if (argument < body.arguments.size()) budget[body.arguments[argument].value] = worst;
                }
                for (std::uint32_t t = 0; t < r.repeat.count; ++t) {
                  self(self, body.operations);
                  for (std::size_t i = 0; i < body.yields.size() && i < body.arguments.size(); ++i) {
                    budget[body.arguments[i].value] = of(body.yields[i]);
                  }
                }
                for (std::size_t i = 0; i < operation.results.size() && i < body.yields.size(); ++i) {
                  budget[operation.results[i].value] = r.repeat.count == 0 ? of(operation.inputs[i]) : of(body.yields[i]);
                }
              },
          },
          static_cast<const mid::MidOperationKind::variant&>(operation.kind));
      if (!std::holds_alternative<mid::MidOperationKind::Repeat>(operation.kind)) budget[result.value] = out;
    }
  };
  walk(walk, program.operations);
  return budget;
}

}  // namespace vez_sim::testing
