/*
 * Evaluates a compute graph on the host in ordinary float arithmetic, as plain loops over whole
 * tensors. A map from value id to tensor carries the data: run_operations takes each operation in
 * list order, reads its operands from the map and stores its result there. An operation must
 * therefore come after those that make its operands, or the lookup throws. A repeat runs its body
 * through run_operations again, with a separate map for each iteration. Gemm, add and gelu round
 * their results to F16, while attention leaves them as floats.
 */
#include "sim/low_interpreter/host_reference.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "sim/card/kernels/gelu.hpp"
#include "vez_base/f16.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_sim {

namespace graph = vez_codegen::graph;

namespace {

using Values = std::map<graph::ValueId, HostTensor>;

// An empty shape counts as 1, so an operand without batch axes still has one batch. The 64-bit
// product keeps large tensors from wrapping.
std::uint64_t count(const std::vector<std::uint32_t>& shape) {
  std::uint64_t n = 1;
  for (std::uint32_t d : shape) n *= d;
  return n;
}

// Batch index of an operand broadcast into the result's leading axes.
std::uint64_t broadcast_batch(const std::vector<std::uint32_t>& batch, std::uint64_t index,
                              const std::vector<std::uint32_t>& operand_batch) {
  // Peels coordinates off the index from the last axis forward. With batch {2, 3} and index 4 the
  // coordinates are (1, 1): an operand batch of {3} gives 1, and one of {2, 1} also gives 1.
  std::uint64_t result = 0, stride = 1;
  for (std::size_t i = batch.size(); i-- > 0;) {
    const std::uint64_t at = index % batch[i];
    index /= batch[i];
    const std::size_t pad = batch.size() - operand_batch.size();
    if (i >= pad) {
      const std::uint32_t d = operand_batch[i - pad];
      // An axis of size 1 has a single entry, so its coordinate is dropped and every result index
      // along it reads the same data.
      if (d != 1) result += at * stride;
      stride *= d;
    }
  }
  return result;
}

// Needs a shape of at least two axes; a plain matrix gives an empty batch.
std::vector<std::uint32_t> leading(const std::vector<std::uint32_t>& shape) {
  return {shape.begin(), shape.end() - 2};
}

HostTensor gemm(const graph::GemmOptions& options, const HostTensor& a, const HostTensor& b,
                const std::vector<std::uint32_t>& shape) {
  const std::size_t la = a.shape.size();
  const std::uint32_t m = shape[shape.size() - 2], n = shape.back();
  // The inner size comes from the left operand alone, and the right operand must have the same one
  // because its offsets are computed from it.
  const std::uint32_t k = options.transpose_left ? a.shape[la - 2] : a.shape[la - 1];
  const std::vector<std::uint32_t> batch = leading(shape);
  HostTensor c{shape, std::vector<float>(count(shape))};
  for (std::uint64_t t = 0; t < count(batch); ++t) {
    const float* left = a.data.data() + broadcast_batch(batch, t, leading(a.shape)) * m * k;
    const float* right = b.data.data() + broadcast_batch(batch, t, leading(b.shape)) * k * n;
    float* out = c.data.data() + t * m * n;
    // Rows in parallel; within a row every element still sums p = 0, 1, ... in order.
    auto rows = [&](std::uint32_t from, std::uint32_t to) {
      std::vector<float> acc(n);
      for (std::uint32_t i = from; i < to; ++i) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::uint32_t p = 0; p < k; ++p) {
          // A transposed left operand is stored as k rows of m, so element (i, p) is found at row
          // p, column i.
          const float x = options.transpose_left ? left[p * m + i] : left[i * k + p];
          if (options.transpose_right) {
            for (std::uint32_t j = 0; j < n; ++j) acc[j] += x * right[j * k + p];
          } else {
            const float* row = right + std::uint64_t{p} * n;
            for (std::uint32_t j = 0; j < n; ++j) acc[j] += x * row[j];
          }
        }
        // Sums stay in float until the row is complete, so each element is rounded to F16 just
        // once.
        for (std::uint32_t j = 0; j < n; ++j) out[std::uint64_t{i} * n + j] = vez_base::round_to_f16(acc[j]);
      }
    };
    // hardware_concurrency() may return 0 when the count is unknown; the clamp then leaves one
    // thread.
    const std::uint32_t threads = std::clamp<std::uint32_t>(std::thread::hardware_concurrency(), 1, 16);
    // Rounds up so that no row is left over: 10 rows on 4 threads give chunks of 3, 3, 3 and 1.
    const std::uint32_t chunk = (m + threads - 1) / threads;
    std::vector<std::jthread> workers;
    // Each worker writes its own rows of the output, so no lock is needed. The jthreads join when
    // the vector goes out of scope, before the lambda and the pointers it refers to.
    for (std::uint32_t from = 0; from < m; from += chunk) workers.emplace_back(rows, from, std::min(m, from + chunk));
  }
  return c;
}

HostTensor add(const HostTensor& a, const HostTensor& b, const std::vector<std::uint32_t>& shape) {
  HostTensor c{shape, std::vector<float>(count(shape))};
  auto index_of = [&](const HostTensor& x, std::uint64_t flat) {
    // Broadcasts over all axes, the last two included. Adding {3} to {2, 3}, flat index 4 reads
    // element 4 of the larger operand and element 1 of the smaller.
    std::uint64_t result = 0, stride = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
      const std::uint64_t at = flat % shape[i];
      flat /= shape[i];
      const std::size_t pad = shape.size() - x.shape.size();
      if (i >= pad) {
        const std::uint32_t d = x.shape[i - pad];
        if (d != 1) result += at * stride;
        stride *= d;
      }
    }
    return result;
  };
  for (std::uint64_t i = 0; i < c.data.size(); ++i) {
    c.data[i] = vez_base::round_to_f16(a.data[index_of(a, i)] + b.data[index_of(b, i)]);
  }
  return c;
}

// Expects three axes and a width that the head count divides. The heads of one batch entry end up
// next to each other: with 2 heads and width 8, output batch 3 holds columns 4 to 7 of input batch
// 1.
HostTensor split_heads(const HostTensor& x, std::uint32_t heads) {
  const std::uint32_t batch = x.shape[0], rows = x.shape[1], width = x.shape[2] / heads;
  HostTensor out{{batch * heads, rows, width}, std::vector<float>(x.data.size())};
  for (std::uint32_t r = 0; r < batch * heads; ++r) {
    for (std::uint32_t n = 0; n < rows; ++n) {
      for (std::uint32_t w = 0; w < width; ++w) {
        out.data[(std::uint64_t{r} * rows + n) * width + w] =
            x.data[(std::uint64_t{r / heads} * rows + n) * x.shape[2] + (r % heads) * width + w];
      }
    }
  }
  return out;
}

HostTensor attention(const graph::AttentionOptions& options, const HostTensor& q, const HostTensor& k,
                     const HostTensor& v, const std::vector<std::uint32_t>& shape) {
  const std::uint32_t nq = q.shape[q.shape.size() - 2], d = q.shape.back();
  const std::uint32_t nk = k.shape[k.shape.size() - 2], dv = v.shape.back();
  // The scale is either given as the bits of a float or derived from the key width: a width of 64
  // gives 0.125.
  const float scale = options.scale.kind() == graph::AttentionScale::Kind::ValueBits
                          ? std::bit_cast<float>(options.scale.bits())
                          : 1.0f / std::sqrt(static_cast<float>(d));
  const std::vector<std::uint32_t> batch = leading(shape);
  HostTensor out{shape, std::vector<float>(count(shape))};
  std::vector<float> s(nk);
  for (std::uint64_t t = 0; t < count(batch); ++t) {
    const float* qs = q.data.data() + broadcast_batch(batch, t, leading(q.shape)) * nq * d;
    const float* ks = k.data.data() + broadcast_batch(batch, t, leading(k.shape)) * nk * d;
    const float* vs = v.data.data() + broadcast_batch(batch, t, leading(v.shape)) * nk * dv;
    for (std::uint32_t i = 0; i < nq; ++i) {
      float m = -std::numeric_limits<float>::infinity();
      for (std::uint32_t j = 0; j < nk; ++j) {
        float dot = 0.0f;
        for (std::uint32_t p = 0; p < d; ++p) dot += qs[i * d + p] * ks[j * d + p];
        // A masked score of minus infinity becomes a weight of exactly 0 below. Key 0 is never
        // masked, so every query keeps at least one candidate.
        s[j] = (options.causal && j > i) ? -std::numeric_limits<float>::infinity() : dot * scale;
        m = std::max(m, s[j]);
      }
      float l = 0.0f;
      // Subtracting the maximum keeps the exponential from overflowing: scores 100 and 99 become 1
      // and about 0.37, where exp(100) would not fit a float. The weights replace the scores in s
      // while l gathers their sum.
      for (float& x : s) l += (x = std::exp(x - m));
      for (std::uint32_t c = 0; c < dv; ++c) {
        float o = 0.0f;
        for (std::uint32_t j = 0; j < nk; ++j) o += s[j] * vs[j * dv + c];
        // The weights were left unnormalised, so the division by their sum happens here.
        out.data[(t * nq + i) * dv + c] = o / l;
      }
    }
  }
  return out;
}

// Declared ahead because run_repeat and run_operations call each other.
void run_operations(const graph::ComputeGraph& graph, const std::vector<graph::Operation>& operations,
                    const std::map<graph::ValueId, graph::TensorShape>& shapes, Values& values);

// Body parameters are laid out as carried values, then invariants, then one per sequence, and the
// offsets below depend on that order.
void run_repeat(const graph::ComputeGraph& graph, const graph::Operation& operation, const graph::OperationKind::Repeat& r,
                Values& values) {
  const std::size_t carried = r.carried_inputs;
  const std::size_t invariant = r.invariant_inputs;
  std::vector<HostTensor> state;
  for (std::size_t i = 0; i < carried; ++i) state.push_back(values.at(operation.inputs[i]));
  for (std::uint32_t n = 0; n < r.count; ++n) {
    // A new map each time means the body sees only its parameters and what it computes itself, so
    // outer values have to come in as inputs or sequences.
    Values body;
    for (std::size_t i = 0; i < carried; ++i) body[r.body.parameters[i]] = state[i];
    for (std::size_t i = 0; i < invariant; ++i) body[r.body.parameters[carried + i]] = values.at(operation.inputs[carried + i]);
    for (std::size_t s = 0; s < r.sequences.size(); ++s) {
      // Iteration n takes the n-th value of each sequence, so a sequence needs an entry for every
      // iteration.
      body[r.body.parameters[carried + invariant + s]] = values.at(graph.sequences[r.sequences[s].value].values[n]);
    }
    run_operations(graph, r.body.operations, r.body.shapes, body);
    // Yields are read from the body's map and not from state, so a body that swaps two carried
    // values works.
    for (std::size_t i = 0; i < carried; ++i) state[i] = body.at(r.body.yields[i]);
  }
  // With a count of 0 the results are simply the initial carried inputs.
  for (std::size_t i = 0; i < carried; ++i) values[operation.results[i]] = state[i];
}

void run_operations(const graph::ComputeGraph& graph, const std::vector<graph::Operation>& operations,
                    const std::map<graph::ValueId, graph::TensorShape>& shapes, Values& values) {
  for (const graph::Operation& op : operations) {
    auto in = [&](std::size_t i) -> const HostTensor& { return values.at(op.inputs[i]); };
    auto shape = [&]() { return shapes.at(op.results[0]).dimensions; };
    std::visit(vez_base::Overloaded{
                   [&](const graph::OperationKind::Gemm& g) { values[op.results[0]] = gemm(g.options, in(0), in(1), shape()); },
                   [&](const graph::OperationKind::Gelu&) {
                     // Works on a copy, since later operations may still read the operand from the
                     // map.
                     HostTensor y = in(0);
                     for (float& v : y.data) v = vez_base::round_to_f16(gelu_tanh(v));
                     values[op.results[0]] = std::move(y);
                   },
                   [&](const graph::OperationKind::Add&) { values[op.results[0]] = add(in(0), in(1), shape()); },
                   [&](const graph::OperationKind::SplitHeads& s) {
                     values[op.results[0]] = split_heads(in(0), s.options.heads);
                   },
                   [&](const graph::OperationKind::FlashAttention& a) {
                     values[op.results[0]] = attention(a.options, in(0), in(1), in(2), shape());
                   },
                   [&](const graph::OperationKind::Repeat& r) { run_repeat(graph, op, r, values); },
               },
               static_cast<const graph::OperationKind::variant&>(op.kind));
  }
}

}  // namespace

// Works on a copy of the inputs, leaving the caller's map unchanged. Outputs follow the order of
// graph.outputs, and an id that nothing produced makes the lookup throw.
std::vector<HostTensor> evaluate_graph(const graph::ComputeGraph& graph, const Values& inputs) {
  Values values = inputs;
  run_operations(graph, graph.operations, graph.shapes, values);
  std::vector<HostTensor> outputs;
  for (graph::ValueId id : graph.outputs) outputs.push_back(values.at(id));
  return outputs;
}

}  // namespace vez_sim
