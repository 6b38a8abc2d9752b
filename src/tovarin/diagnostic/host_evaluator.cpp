/*
 * Computes each operation of a graph with plain CPU loops, reading operands from a map by value id
 * and writing results back under their own ids. Operations must therefore be listed after the ones
 * whose results they read; an absent id throws from the map lookup. A Repeat re-enters the same
 * walk on a copy of the map, once per iteration. Rounding to the stored precision happens in one
 * place, between computing a result and storing it, so later operations read the rounded value.
 * Unsupported shapes come back as errors and stop the walk.
 */
#include "tovarin/diagnostic/host_evaluator.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "vez_base/f16.hpp"
#include "vez_base/overloaded.hpp"
#include "vez_base/parallel_indices.hpp"

namespace tovarin::diagnostic {

namespace graph = vez_codegen::graph;
namespace mid = vez_codegen::mid;

namespace {

using Kind = DiagnosticError::Unsupported::Kind;
using Shape = std::vector<std::uint32_t>;

// An empty shape counts as one element (a scalar), and a zero axis makes the count zero. The
// product is taken in 64 bits, so {65536, 65536} gives 2^32 instead of wrapping to 0.
std::uint64_t element_count(const Shape& shape) {
  std::uint64_t n = 1;
  for (std::uint32_t d : shape) n *= d;
  return n;
}

// Index into `operand` of the element at `coordinates` of the broadcast result: the operand's
// axes meet the result's last axes, and an axis of size 1 always reads coordinate 0.
std::uint64_t folded_index(const Shape& operand, const std::vector<std::uint32_t>& coordinates) {
  // The operand's rank must not exceed the result's, or this unsigned subtraction would wrap;
  // shapes from broadcast_shape satisfy that.
  const std::size_t pad = coordinates.size() - operand.size();
  std::uint64_t index = 0;
  for (std::size_t axis = 0; axis < operand.size(); ++axis) {
    const std::uint32_t size = operand[axis];
    // For operand {2, 1} at coordinates {1, 1, 2}, pad is 1: the first axis gives 1, the second
    // gives 1 * 1 + 0, so element 1 is read whatever the last coordinate is.
    index = index * size + (size == 1 ? 0 : coordinates[pad + axis]);
  }
  return index;
}

// Row work spreads over threads; each output element still sums in exactly the stated order, so
// the result does not depend on the thread count.
template <class Row>
void for_each_row(std::uint64_t rows, Row&& row) {
  // Rows may run at the same time, so a row callback must write only to its own part of the
  // output.
  vez_base::parallel_indices(rows, vez_base::worker_count(rows), [&](std::size_t, std::size_t r) { row(r); });
}

// Multiplies the last two axes as matrices and broadcasts the axes before them. The operands are
// never physically transposed; the options only change which stored axis plays which role and how
// the loops step through memory.
std::expected<HostTensor, DiagnosticError> gemm(const graph::GemmOptions& options, const HostTensor& a,
                                                const HostTensor& b) {
  if (a.shape.size() < 2 || b.shape.size() < 2) return std::unexpected(DiagnosticError::unsupported(Kind::GemmRank));
  // a1, a2, b1 and b2 are the sizes as stored, and m, n and k those after transposition. A left
  // matrix stored as {2, 3} with transpose_left gives m = 3 and inner size 2. Strides below must
  // use the stored sizes.
  const std::uint32_t a1 = a.shape[a.shape.size() - 2], a2 = a.shape.back();
  const std::uint32_t b1 = b.shape[b.shape.size() - 2], b2 = b.shape.back();
  const std::uint32_t m = options.transpose_left ? a2 : a1, inner_a = options.transpose_left ? a1 : a2;
  const std::uint32_t n = options.transpose_right ? b1 : b2, inner_b = options.transpose_right ? b2 : b1;
  if (inner_a != inner_b) return std::unexpected(DiagnosticError::unsupported(Kind::GemmInner));
  const std::uint32_t k = inner_a;
  const Shape a_batch(a.shape.begin(), a.shape.end() - 2), b_batch(b.shape.begin(), b.shape.end() - 2);
  auto batch = broadcast_shape(a_batch, b_batch);
  if (!batch) return std::unexpected(batch.error());
  HostTensor out{*batch, {}};
  out.shape.push_back(m);
  out.shape.push_back(n);
  // The zeros are the starting sums, and they are also the final result when the inner size is
  // zero.
  out.values.assign(element_count(out.shape), 0.0f);
  const std::uint64_t batches = element_count(*batch);
  for_each_row(batches * m, [&](std::uint64_t flat) {
    // Flat rows run through all batches: with m = 2, flat 3 is row 1 of batch 1.
    const std::uint64_t t = flat / m, r = flat % m;
    const std::vector<std::uint32_t> coordinates = decode_index(t, *batch);
    // folded_index picks the stored matrix for this batch, so an operand with a batch axis of 1
    // reuses the same matrix each time. Its 64-bit result comes first in the product, which keeps
    // the offset from wrapping in 32 bits.
    const float* left = a.values.data() + folded_index(a_batch, coordinates) * a1 * a2;
    const float* right = b.values.data() + folded_index(b_batch, coordinates) * b1 * b2;
    float* acc = out.values.data() + flat * n;  // starts at +0.0
    // k outermost keeps each element's sum in increasing k while the columns vectorise.
    for (std::uint32_t p = 0; p < k; ++p) {
      // In the transposed case row r of the product reads column r of the stored matrix, hence the
      // stride of a2 per step of p.
      const float x = options.transpose_left ? left[std::uint64_t{p} * a2 + r] : left[r * a2 + p];
      if (options.transpose_right) {
        // Product and sum are separate f32 steps. Fusing them into one multiply-add would skip the
        // product's rounding and could change the last bits of the reference.
        for (std::uint32_t c = 0; c < n; ++c) acc[c] = acc[c] + x * right[std::uint64_t{c} * b2 + p];
      } else {
        const float* row = right + std::uint64_t{p} * b2;
        for (std::uint32_t c = 0; c < n; ++c) acc[c] = acc[c] + x * row[c];
      }
    }
  });
  return out;
}

// Evaluates 0.5 * x * (1 + tanh(sqrt(2/pi) * (x + 0.044715 * x^3))) in a fixed sequence of f32
// steps; regrouping them can change the last bits. For x = 1, c is about 0.83356, its tanh about
// 0.6824, and the result about 0.8412. The argument is a copy, so it is overwritten in place.
HostTensor gelu(HostTensor x) {
  const float cubic = std::bit_cast<float>(0x3D372713u);      // 0.044715
  const float sqrt_2_over_pi = std::bit_cast<float>(0x3F4C422Au);  // 0.7978846
  for (float& v : x.values) {
    const float a = (v * v) * v;
    const float b = a * cubic + v;
    const float c = b * sqrt_2_over_pi;
    const float t = std::tanh(c);
    v = (t + 1.0f) * (v * 0.5f);
  }
  return x;
}

// Turns {batch, rows, width} into {batch * heads, rows, width / heads}, keeping the heads of one
// batch next to each other.
std::expected<HostTensor, DiagnosticError> split_heads(const HostTensor& x, std::uint32_t heads) {
  if (x.shape.size() != 3) return std::unexpected(DiagnosticError::unsupported(Kind::SplitHeadsRank));
  const std::uint32_t batch = x.shape[0], rows = x.shape[1], width = x.shape[2];
  // The zero test must come first, because the remainder by zero is undefined.
  if (heads == 0 || width % heads != 0) return std::unexpected(DiagnosticError::unsupported(Kind::SplitHeadsWidth));
  const std::uint32_t w = width / heads;
  HostTensor out{{batch * heads, rows, w}, std::vector<float>(x.values.size())};
  for (std::uint64_t n = 0; n < batch; ++n) {
    for (std::uint64_t h = 0; h < heads; ++h) {
      for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < w; ++c) {
          // With shape {2, 2, 4} and 2 heads, w is 2. For n = 1, h = 0, r = 1, c = 0 the output
          // index is ((1 * 2 + 0) * 2 + 1) * 2 = 10 and the source index is (1 * 2 + 1) * 4 = 12.
          out.values[((n * heads + h) * rows + r) * w + c] = x.values[(n * rows + r) * width + h * w + c];
        }
      }
    }
  }
  return out;
}

// Scores each query row against the keys of its batch, turns the scores into softmax weights and
// sums the value rows with them. Queries and keys must agree in depth, keys and values in count,
// and all three in batch size.
std::expected<HostTensor, DiagnosticError> attention(const graph::AttentionOptions& options, const HostTensor& q,
                                                     const HostTensor& k, const HostTensor& v) {
  if (q.shape.size() != 3) return std::unexpected(DiagnosticError::unsupported(Kind::QueryRank));
  if (k.shape.size() != 3) return std::unexpected(DiagnosticError::unsupported(Kind::KeyRank));
  if (v.shape.size() != 3) return std::unexpected(DiagnosticError::unsupported(Kind::ValueRank));
  const std::uint32_t batch = q.shape[0], queries = q.shape[1], d = q.shape[2];
  const std::uint32_t keys = k.shape[1], width = v.shape[2];
  if (batch != k.shape[0] || batch != v.shape[0] || d != k.shape[2] || keys != v.shape[1]) {
    return std::unexpected(DiagnosticError::unsupported(Kind::AttentionShapes));
  }
  // An explicit scale is taken bit for bit; otherwise it is 1 / sqrt(d), so a depth of 64 gives
  // 0.125.
  const float s = options.scale.kind() == graph::AttentionScale::Kind::ValueBits
                      ? std::bit_cast<float>(options.scale.bits())
                      : 1.0f / std::sqrt(static_cast<float>(d));
  HostTensor out{{batch, queries, width}, std::vector<float>(element_count({batch, queries, width}), 0.0f)};
  for_each_row(std::uint64_t{batch} * queries, [&](std::uint64_t flat) {
    const std::uint64_t n = flat / queries, i = flat % queries;
    // Under the causal mask query i sees keys 0 to i. The minimum caps this when there are more
    // queries than keys: with 2 keys, row 2 sees min(3, 2) = 2.
    const std::uint64_t count = options.causal ? std::min<std::uint64_t>(i + 1, keys) : keys;
    const float* query = q.values.data() + flat * d;
    std::vector<float> p(count);
    float m = -std::numeric_limits<float>::infinity();
    for (std::uint64_t l = 0; l < count; ++l) {
      const float* key = k.values.data() + (n * keys + l) * d;
      float dot = 0.0f;
      for (std::uint32_t t = 0; t < d; ++t) dot = dot + query[t] * key[t];
      p[l] = dot * s;
      if (p[l] > m) m = p[l];  // a NaN score never wins
    }
    float total = -0.0f;
    // Subtracting the maximum keeps the exponentials in range: scores 1000 and 999 become 1 and
    // about 0.368, where exp(1000) would overflow to infinity. Each score is replaced by its
    // exponential for the weighted sum below. The total starts at -0.0, which leaves the first
    // term added to it unchanged.
    for (float& x : p) total = total + (x = std::exp(x - m));
    float* row = out.values.data() + flat * width;
    for (std::uint32_t j = 0; j < width; ++j) {
      float sum = 0.0f;
      // Each weight is divided by the total on its own, since multiplying by a reciprocal would
      // round differently. With no keys the loop is skipped and the output row stays zero.
      for (std::uint64_t l = 0; l < count; ++l) sum = sum + (p[l] / total) * v.values[(n * keys + l) * width + j];
      row[j] = sum;
    }
  });
  return out;
}

// Runs the body r.count times. The operation's inputs list the carried values first and the
// invariants after them; the body's yields become the next iteration's carried values.
std::expected<std::vector<HostTensor>, DiagnosticError> repeat(const graph::ComputeGraph& graph,
                                                               const graph::Operation& operation,
                                                               const graph::OperationKind::Repeat& r,
                                                               const ValueMap& values, const PrecisionMap& precisions) {
  const auto first = operation.inputs.begin();
  std::vector<HostTensor> carried =
      repeat_values({first, first + static_cast<std::ptrdiff_t>(r.carried_inputs)}, values);
  const std::vector<HostTensor> invariants = repeat_values(
      {first + static_cast<std::ptrdiff_t>(r.carried_inputs),
       first + static_cast<std::ptrdiff_t>(r.carried_inputs + r.invariant_inputs)},
      values);
  const std::vector<graph::ValueId>& parameters = r.body.parameters;
  for (std::uint32_t t = 0; t < r.count; ++t) {
    // Each iteration starts from a fresh copy of the outer map, so the body can read outer values,
    // but its own results reach neither the caller nor the next iteration except through the
    // yields.
    ValueMap inner = values;
    std::size_t bound = 0;
    // bound runs on through all three loops, so position decides what a parameter receives. With
    // one carried value, one invariant and one sequence, parameters 0, 1 and 2 get them in that
    // order.
    for (std::size_t k = 0; k < carried.size() && bound < parameters.size(); ++k) inner[parameters[bound++]] = carried[k];
    for (std::size_t j = 0; j < invariants.size() && bound < parameters.size(); ++j) {
      inner[parameters[bound++]] = invariants[j];
    }
    for (std::size_t j = 0; j < r.sequences.size() && bound < parameters.size(); ++j) {
      // Iteration t takes entry t, so a sequence must hold at least r.count entries.
      inner[parameters[bound++]] = values.at(graph.sequences[r.sequences[j].value].values[t]);
    }
    auto evaluated = evaluate_operations(r.body.operations, graph, inner, precisions);
    if (!evaluated) return std::unexpected(evaluated.error());
    carried = repeat_values(r.body.yields, inner);
  }
  // With a count of zero these are still the carried inputs.
  return carried;
}

std::expected<std::vector<HostTensor>, DiagnosticError> results(const graph::Operation& operation,
                                                                const graph::ComputeGraph& graph,
                                                                const ValueMap& values,
                                                                const PrecisionMap& precisions) {
  // The reference points into the map, which stays unmodified while a result is being computed.
  auto in = [&](std::size_t i) -> const HostTensor& { return values.at(operation.inputs[i]); };
  using Results = std::expected<std::vector<HostTensor>, DiagnosticError>;
  // Wraps a single tensor in a list, because std::visit needs the same return type from every
  // branch; a Repeat already returns a list.
  auto one = [](std::expected<HostTensor, DiagnosticError> result) -> Results {
    if (!result) return std::unexpected(result.error());
    return std::vector<HostTensor>{std::move(*result)};
  };
  return std::visit(
      vez_base::Overloaded{
          [&](const graph::OperationKind::Gemm& g) { return one(gemm(g.options, in(0), in(1))); },
          [&](const graph::OperationKind::Gelu&) { return one(gelu(in(0))); },
          [&](const graph::OperationKind::Add&) { return one(add(in(0), in(1))); },
          [&](const graph::OperationKind::SplitHeads& s) { return one(split_heads(in(0), s.options.heads)); },
          [&](const graph::OperationKind::FlashAttention& a) { return one(attention(a.options, in(0), in(1), in(2))); },
          [&](const graph::OperationKind::Repeat& r) { return repeat(graph, operation, r, values, precisions); },
      },
      static_cast<const graph::OperationKind::variant&>(operation.kind));
}

}  // namespace

// The result is still an f32, only restricted to values F16 can hold: 65520 becomes infinity, and
// 1 + 2^-11 becomes 1.
float quantize(mid::Precision precision, float x) {
  return precision.kind() == mid::Precision::Kind::F16 ? vez_base::round_to_f16(x) : x;
}

std::expected<Shape, DiagnosticError> broadcast_shape(const Shape& left, const Shape& right) {
  const std::size_t n = std::max(left.size(), right.size());
  Shape out(n);
  for (std::size_t axis = 0; axis < n; ++axis) {
    // Axes are matched from the end, and a missing one counts as 1. For {4, 1, 3} and {5, 1} the
    // pairs are 4 with 1, 1 with 5 and 3 with 1, giving {4, 5, 3}.
    const std::size_t from_end = n - axis;
    const bool in_left = from_end <= left.size(), in_right = from_end <= right.size();
    const std::uint32_t l = in_left ? left[left.size() - from_end] : 1;
    const std::uint32_t r = in_right ? right[right.size() - from_end] : 1;
    if (in_right && l != 1 && r != 1 && l != r) return std::unexpected(DiagnosticError::unsupported(Kind::Broadcast));
    out[axis] = std::max(l, r);
  }
  return out;
}

std::vector<std::uint32_t> decode_index(std::uint64_t index, const Shape& shape) {
  std::vector<std::uint32_t> coordinates(shape.size());
  // The fastest axis is peeled off first. Index 23 in {2, 3, 4} gives 23 % 4 = 3, then 5 % 3 = 2,
  // then 1, so {1, 2, 3}. Testing before the decrement ends the loop at axis 0 without using a
  // wrapped index.
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    if (shape[axis] == 0) continue;  // an empty axis holds no element; no index reaches it
    coordinates[axis] = static_cast<std::uint32_t>(index % shape[axis]);
    index /= shape[axis];
  }
  return coordinates;
}

std::expected<HostTensor, DiagnosticError> add(const HostTensor& left, const HostTensor& right) {
  auto shape = broadcast_shape(left.shape, right.shape);
  if (!shape) return std::unexpected(shape.error());
  HostTensor out{*shape, std::vector<float>(element_count(*shape))};
  for (std::uint64_t i = 0; i < out.values.size(); ++i) {
    const std::vector<std::uint32_t> coordinates = decode_index(i, out.shape);
    // Adding {2, 1, 3} and {2, 1} gives {2, 2, 3}. Output 3 has coordinates {0, 1, 0}, which fold
    // to element 0 on the left and element 1 on the right.
    out.values[i] = left.values[folded_index(left.shape, coordinates)] + right.values[folded_index(right.shape, coordinates)];
  }
  return out;
}

// Returns copies in the order of the ids, so the tensors outlive the map they came from; a
// repeated id yields a repeated tensor.
std::vector<HostTensor> repeat_values(const std::vector<graph::ValueId>& ids, const ValueMap& values) {
  std::vector<HostTensor> out;
  out.reserve(ids.size());
  for (graph::ValueId id : ids) out.push_back(values.at(id));
  return out;
}

PrecisionMap precision_map(const vez_codegen::package::DiagnosticPackage& package) {
  PrecisionMap precisions(package.repeat_body_precisions.begin(), package.repeat_body_precisions.end());
  for (const auto& checkpoint : package.checkpoints) {
    // A checkpoint record also replaces a repeat-body entry with the same id.
    for (const auto& tensor : checkpoint.tensors) precisions.insert_or_assign(graph::ValueId{tensor.value}, tensor.precision);
  }
  return precisions;
}

std::expected<void, DiagnosticError> evaluate_operations(const std::vector<graph::Operation>& operations,
                                                         const graph::ComputeGraph& graph, ValueMap& values,
                                                         const PrecisionMap& precisions) {
  for (const graph::Operation& operation : operations) {
    auto computed = results(operation, graph, values, precisions);
    // Results stored before the failing operation remain in the map.
    if (!computed) return std::unexpected(computed.error());
    const std::size_t pairs = std::min(computed->size(), operation.results.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      HostTensor& tensor = (*computed)[i];
      const auto precision = precisions.find(operation.results[i]);
      // A value without an entry, or with a precision other than F16, is stored as computed.
      if (precision != precisions.end() && precision->second.kind() == mid::Precision::Kind::F16) {
        for (float& x : tensor.values) x = quantize(precision->second, x);
      }
      values.insert_or_assign(operation.results[i], std::move(tensor));
    }
  }
  return {};
}

std::expected<ValueMap, DiagnosticError> evaluate(const graph::ComputeGraph& graph,
                                                  const vez_codegen::package::DiagnosticPackage& package,
                                                  ValueMap values) {
  // The map is this function's own copy. It is returned with the inputs and the top-level results,
  // while values computed inside repeat bodies are left out.
  auto evaluated = evaluate_operations(graph.operations, graph, values, precision_map(package));
  if (!evaluated) return std::unexpected(evaluated.error());
  return values;
}

}  // namespace tovarin::diagnostic
