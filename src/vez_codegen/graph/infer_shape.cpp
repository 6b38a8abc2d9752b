/*
 * Works out an operation's result shape from its input shapes, or returns a plain message saying
 * why there is none. `infer_shape` picks the rule by kind, collects the dimensions of as many
 * inputs as that rule reads, and hands them to a helper. Matrix operations treat the last two
 * dimensions as rows and columns and broadcast those before them as batches. Nothing here changes
 * the graph, so a failure leaves no trace.
 */
#include "vez_codegen/graph/infer_shape.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "vez_base/checked.hpp"
#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::graph {

namespace {

using Dims = std::vector<std::uint32_t>;
using Inferred = std::expected<TensorShape, std::string>;

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// The shapes of the first `count` inputs, or nothing when an input is missing or has no shape.
std::optional<std::vector<const Dims*>> input_dims(std::span<const ValueId> inputs,
                                                   const std::map<ValueId, TensorShape>& shapes, std::size_t count) {
  // Extra inputs pass this check and are never looked at.
  if (inputs.size() < count) return std::nullopt;
  std::vector<const Dims*> dims;
  dims.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto found = shapes.find(inputs[i]);
    if (found == shapes.end()) return std::nullopt;
    // Points into the map instead of copying, so the result is usable only while the map's entries
    // stay alive.
    dims.push_back(&found->second.dimensions);
  }
  return dims;
}

// The batch dimensions, which are those before the trailing matrix. The rank must be at least
// `matrix_rank`, or the unsigned subtraction wraps; callers check for rank two first.
std::span<const std::uint32_t> leading(const Dims& dims, std::size_t matrix_rank) {
  return std::span<const std::uint32_t>(dims).first(dims.size() - matrix_rank);
}

Inferred gemm_shape(const GemmOptions& options, const Dims& left, const Dims& right) {
  const std::size_t l = left.size();
  const std::size_t r = right.size();
  if (l < 2 || r < 2) return fail("GEMM inputs must have rank at least two");
  // The transpose flags only swap which of the last two dimensions is the inner one. A left [2, 3]
  // has inner 3 and 2 rows; transposed, it has inner 2 and 3 rows.
  const std::uint32_t left_inner = options.transpose_left ? left[l - 2] : left[l - 1];
  const std::uint32_t rows = options.transpose_left ? left[l - 1] : left[l - 2];
  const std::uint32_t right_inner = options.transpose_right ? right[r - 1] : right[r - 2];
  const std::uint32_t columns = options.transpose_right ? right[r - 2] : right[r - 1];
  if (left_inner != right_inner) return fail("GEMM inner dimensions do not match");
  // Batches need not have equal rank: [8] from [8, 64, 128] with none from [128, 32] stays [8],
  // and the result is [8, 64, 32].
  auto batch = broadcast(leading(left, 2), leading(right, 2));
  if (!batch) return std::unexpected(std::move(batch.error()));
  batch->push_back(rows);
  batch->push_back(columns);
  return TensorShape{std::move(*batch)};
}

Inferred split_heads_shape(const SplitHeadsOptions& options, const Dims& x) {
  const std::uint32_t heads = options.heads;
  // Zero heads must be refused before the remainder and division below, which would otherwise
  // divide by zero.
  if (x.size() != 3 || heads == 0) return fail("split_heads requires nonzero heads and [batch, rows, channels] input");
  if (x[2] % heads != 0) return fail("split_heads channels must be divisible by heads");
  // Heads are folded into the batch dimension, and that product can exceed 32 bits: 0x80000000 * 2
  // would wrap to 0.
  auto streams = vez_base::checked_mul<std::uint32_t>(x[0], heads);
  if (!streams) return fail("split_heads stream count overflow");
  return TensorShape{{*streams, x[1], x[2] / heads}};
}

// The scale is stored as bits and must be turned back into a float to be judged. NaN and infinity
// fail the first test, zero of either sign and negative values the second.
bool is_finite_positive(std::uint32_t bits) {
  const float scale = std::bit_cast<float>(bits);
  return std::isfinite(scale) && scale > 0.0f;
}

Inferred attention_shape(const AttentionOptions& options, const Dims& query, const Dims& key, const Dims& value) {
  const std::size_t q = query.size();
  const std::size_t k = key.size();
  const std::size_t v = value.size();
  if (q < 2 || k < 2 || v < 2) return fail("FlashAttention inputs must have rank at least two");
  // Query and key must share their width, the last dimension, while key and value must share their
  // row count. The value's width is free and becomes the result's: [16, 64], [32, 64] and [32, 48]
  // give [16, 48].
  if (query[q - 1] != key[k - 1] || key[k - 2] != value[v - 2]) {
    return fail("FlashAttention head or sequence dimensions do not match");
  }
  // Only an explicit scale holds a number that can be bad; other kinds skip the test.
  if (options.scale.kind() == AttentionScale::Kind::ValueBits && !is_finite_positive(options.scale.bits())) {
    return fail("attention scale must be finite and positive");
  }
  // Key and value batches are combined first, so a conflict between them is reported before one
  // with the query. Batches [3] and [1] give [3], which with the query's [2, 1] gives [2, 3].
  auto key_value_batch = broadcast(leading(key, 2), leading(value, 2));
  if (!key_value_batch) return std::unexpected(std::move(key_value_batch.error()));
  auto batch = broadcast(leading(query, 2), *key_value_batch);
  if (!batch) return std::unexpected(std::move(batch.error()));
  batch->push_back(query[q - 2]);
  batch->push_back(value[v - 1]);
  return TensorShape{std::move(*batch)};
}

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> broadcast(std::span<const std::uint32_t> left,
                                                                 std::span<const std::uint32_t> right) {
  const std::size_t n = std::max(left.size(), right.size());
  const std::size_t left_pad = n - left.size();
  const std::size_t right_pad = n - right.size();
  Dims result(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Positions that the shorter side lacks count as 1. With [3] against [2, 1] the pairs are (1,
    // 2) and (3, 1), so the result is [2, 3].
    const std::uint32_t a = i < left_pad ? 1 : left[i - left_pad];
    const std::uint32_t b = i < right_pad ? 1 : right[i - right_pad];
    // Sizes conflict only when neither is 1 and they differ, such as 2 and 3. The first conflict
    // from the left is the one reported.
    if (a != 1 && b != 1 && a != b) return fail(vez_base::format("dimensions {} and {} cannot be broadcast", a, b));
    result[i] = std::max(a, b);
  }
  return result;
}

std::expected<TensorShape, std::string> infer_shape(const OperationKind& kind, std::span<const ValueId> inputs,
                                                    const std::map<ValueId, TensorShape>& shapes) {
  constexpr const char* arity = "wrong input arity";
  // Runs a rule only once all the inputs it reads have known shapes, so the rules can index `d`
  // without checks. Too few inputs and an input without a shape give the same message.
  auto with_inputs = [&](std::size_t count, auto&& infer) -> Inferred {
    auto dims = input_dims(inputs, shapes, count);
    if (!dims) return fail(arity);
    return infer(*dims);
  };
  return std::visit(vez_base::Overloaded{
                        [&](const OperationKind::Gemm& k) {
                          return with_inputs(2, [&](const auto& d) { return gemm_shape(k.options, *d[0], *d[1]); });
                        },
                        [&](const OperationKind::Gelu&) {
                          return with_inputs(1, [&](const auto& d) -> Inferred { return TensorShape{*d[0]}; });
                        },
                        [&](const OperationKind::Add&) {
                          return with_inputs(2, [&](const auto& d) -> Inferred {
                            auto dims = broadcast(*d[0], *d[1]);
                            if (!dims) return std::unexpected(std::move(dims.error()));
                            return TensorShape{std::move(*dims)};
                          });
                        },
                        [&](const OperationKind::SplitHeads& k) {
                          return with_inputs(1, [&](const auto& d) { return split_heads_shape(k.options, *d[0]); });
                        },
                        [&](const OperationKind::FlashAttention& k) {
                          return with_inputs(
                              3, [&](const auto& d) { return attention_shape(k.options, *d[0], *d[1], *d[2]); });
                        },
                        [&](const OperationKind::Repeat&) -> Inferred {
                          // A repeat has no rule here. Its results take the shapes of its carried
                          // values, so asking for one through this function is an error.
                          return fail("repeat result shapes are defined by carried values");
                        },
                    },
                    kind);
}

}  // namespace vez_codegen::graph
