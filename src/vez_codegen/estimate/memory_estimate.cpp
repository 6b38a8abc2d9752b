/*
 * Adds up what one operator plan occupies, separately for standard and interleaved memory.
 * operator_memory_estimate first fills `live` from the output and the inputs that are held
 * complete, then visits the dispatch so that a matching helper can fill `temporary`, and last adds
 * the two into `peak`. Blocked gemm has one helper for each distribution and blocked attention has
 * its own; the other dispatches leave the scratch as it was. The helpers share the one estimate
 * object and return early when the operands they need are absent, which leaves their part
 * untouched.
 */
#include "vez_codegen/estimate/memory_estimate.hpp"

#include <algorithm>

#include "vez_base/checked.hpp"
#include "vez_codegen/estimate/gemm_estimates.hpp"
#include "vez_codegen/estimate/shard_estimates.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::estimate {

namespace {

using mid::MemoryUsage;
using mid::OperandMaterialization;
using mid::OperatorDispatch;
using vez_base::div_ceil;
using vez_base::saturating_add;
using vez_base::saturating_mul;

// Hands back a reference so that callers can add in place. Every class other than Vez21Standard is
// booked as interleaved.
std::uint64_t& usage_of(MemoryUsage& usage, mid::MemoryClass memory_class) {
  return memory_class == mid::MemoryClass::Vez21Standard ? usage.standard : usage.interleaved;
}

// The sum saturates, so an enormous shard leaves the total at the 64-bit maximum instead of
// wrapping round to a small figure.
void add_shard(MemoryUsage& usage, const mid::TensorType& type) {
  std::uint64_t& slot = usage_of(usage, type.format.layout.memory_class);
  slot = saturating_add<std::uint64_t>(slot, maximum_shard_bytes(type));
}

// Counts axes from the last one: for [256, 128], `from_end` 0 gives 128 and 1 gives 256. An axis
// beyond the rank yields `missing`, which also covers rank 0.
std::uint64_t dimension_or(const mid::TensorType& type, std::size_t from_end, std::uint64_t missing) {
  const std::size_t rank = type.shape.rank();
  return from_end < rank ? type.shape.dimensions[rank - 1 - from_end] : missing;
}

bool names_input(const std::vector<mid::MemoryRelation>& relations, std::uint16_t input) {
  for (const mid::MemoryRelation& relation : relations) {
    for (const mid::MemoryOperand& operand : std::get<mid::MemoryRelation::DistinctElements>(relation).operands) {
      if (operand == mid::MemoryOperand::Input(input)) return true;
    }
  }
  return false;
}

// Charges the larger of two demands: the slices and the partial result together (S + W + P), or
// the reduction buffers (P times the fan-in). A swapped orientation exchanges the roles of inputs
// 0 and 1 and also which of the last two weight axes counts as rows.
void parallel_reduction_scratch(const OperatorDispatch::BlockedGemm& gemm,
                                const mid::GemmDistribution::ParallelReduction& reduction,
                                const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
                                const mid::TensorType& output, mid::MemoryEstimate& estimate) {
  if (inputs.size() < 2) return;
  const bool swapped = gemm.orientation == mid::GemmOrientation::Swapped;
  const std::uint16_t activation_index = swapped ? 1 : 0;
  const mid::TensorType& weights = inputs[swapped ? 0 : 1];
  const mid::TensorType& activation = inputs[activation_index];

  const std::uint64_t rows = dimension_or(weights, swapped ? 0 : 1, 1);
  const std::uint64_t columns = dimension_or(weights, swapped ? 1 : 0, 1);
  const std::uint64_t w_block = gemm.output_column_block;
  // Partitions receive whole blocks, so both divisions round up. With 256 rows and 2 inner
  // partitions, 256 / 64 gives 4 blocks, 2 for each partition, hence 128 rows; the columns are
  // split the same way in units of the output column block.
  const std::uint64_t slice_rows = 64 * div_ceil<std::uint64_t>(div_ceil<std::uint64_t>(rows, 64), reduction.inner_partitions);
  const std::uint64_t slice_columns =
      w_block * div_ceil<std::uint64_t>(div_ceil<std::uint64_t>(columns, w_block), reduction.column_partitions);
  std::uint64_t w = saturating_mul<std::uint64_t>(saturating_mul<std::uint64_t>(slice_rows, slice_columns), std::uint64_t{weights.format.precision.element_bytes()});

  std::uint64_t s = 0;
  // Only an activation that is sliced at dispatch needs a staging buffer; a complete one is
  // already counted as live. The index is checked first because the requirements may list fewer
  // inputs than were passed.
  if (activation_index < requirements.inputs.size() &&
      requirements.inputs[activation_index].materialization == OperandMaterialization::DispatchSlices) {
    s = saturating_add<std::uint64_t>(maximum_shard_bytes(activation),
                       std::uint64_t{requirements.inputs[activation_index].access_tail_bytes});
    // The access tail is added before rounding, since it can push the buffer into another granule:
    // 16,384 + 16 = 16,400 becomes 32,768. Without a relation naming the activation the exact size
    // stands.
    if (names_input(requirements.memory_relations, activation_index)) s = round_up_saturating(s, standard_granule);
  }
  // An interleaved activation has its slice buffer in interleaved memory too, so S moves into W
  // and the standard figures below become 0.
  if (activation.format.layout.memory_class == mid::MemoryClass::Vez21Interleaved) {
    w = saturating_add<std::uint64_t>(w, s);
    s = 0;
  }
  const std::uint64_t p = maximum_shard_bytes(gemm_partial_tensor(gemm, output));
  const std::uint64_t t = saturating_add<std::uint64_t>(w, p);
  const std::uint64_t reduced = saturating_mul<std::uint64_t>(p, std::uint64_t{reduction.reduction_fan_in});
  // The reduction buffers are charged wholly to interleaved memory, which is why the standard part
  // is 0 in this branch.
  if (saturating_add<std::uint64_t>(s, t) < reduced) {
    estimate.temporary = {0, reduced};
  } else {
    estimate.temporary = {s, t};
  }
  // S is recorded even when the reduction buffers won above, because that buffer is still
  // allocated as one block although it no longer shows in `temporary`.
  estimate.maximum_standard_temporary_allocation = s;
}

void output_stationary_scratch(const OperatorDispatch::BlockedGemm& gemm,
                               const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
                               const mid::TensorType& output, mid::MemoryEstimate& estimate) {
  if (inputs.empty()) return;
  if (!requirements.inputs.empty() &&
      requirements.inputs[0].materialization == OperandMaterialization::DispatchSlices) {
    // A 16,384-byte shard with a last axis of 256 gives 64 bytes a row; staging 64 rows with a
    // 16-byte tail then takes 4,112. The maximum with 1 keeps a zero extent from becoming the
    // divisor.
    const std::uint64_t row_bytes =
        div_ceil<std::uint64_t>(maximum_shard_bytes(inputs[0]), std::max<std::uint64_t>(1, dimension_or(inputs[0], 0, 1)));
    const std::uint64_t staging = saturating_add<std::uint64_t>(saturating_mul<std::uint64_t>(row_bytes, std::uint64_t{gemm.inner_block}),
                                                 std::uint64_t{requirements.inputs[0].access_tail_bytes});
    std::uint64_t& slot = usage_of(estimate.temporary, inputs[0].format.layout.memory_class);
    slot = saturating_add<std::uint64_t>(slot, staging);
  }
  if (inputs.size() >= 2 && inputs[1].format.precision == mid::Precision::F16 &&
      gemm_uses_panel_buffer(gemm, inputs[1], output)) {
    // Keeps this marker when the output has rank 0 or its last axis yields no tile plan.
    std::uint64_t columns = not_computable_bytes;
    if (output.shape.rank() >= 1) {
      if (auto plan = tile_axis_plan(output, output.shape.rank() - 1)) columns = plan->largest_part_extent();
    }
    const std::uint64_t w = gemm.output_column_block;
    // The columns are rounded up to whole blocks: 128 columns in blocks of 64 with an inner block
    // of 64 give 2 · 2 · 64 · 64 = 16,384 bytes.
    estimate.temporary.interleaved =
        saturating_mul<std::uint64_t>(saturating_mul<std::uint64_t>(saturating_mul<std::uint64_t>(2, div_ceil<std::uint64_t>(columns, w)), std::uint64_t{gemm.inner_block}), w);
  }
}

// Standard memory holds three parts that are summed: the key and value blocks, the scores and the
// staged queries. Interleaved memory is sized from the query block and the wider of the value
// dimension and the key block.
void blocked_attention_scratch(const OperatorDispatch::BlockedAttention& attention,
                               std::span<const mid::TensorType> inputs, const mid::TensorType& output,
                               mid::MemoryEstimate& estimate) {
  const std::uint64_t e = inputs.empty() ? 2 : inputs[0].format.precision.element_bytes();
  // Takes the second-last axis, so leading axes do not count: [4, 100, 64] gives 100. Rank 1 uses
  // its only axis and rank 0 counts as 1.
  auto leading_length = [](const mid::TensorType& type) -> std::uint64_t {
    const std::size_t rank = type.shape.rank();
    return rank == 0 ? 1 : type.shape.dimensions[rank >= 2 ? rank - 2 : 0];
  };
  const std::uint64_t keys = inputs.size() >= 2 ? leading_length(inputs[1]) : 1;
  const std::uint64_t queries = leading_length(output);
  const std::uint64_t bq = attention.query_block_rows;
  const std::uint64_t bk = attention.key_block_rows;
  const std::uint64_t dq = attention.padded_query_dimension;
  const std::uint64_t dv = attention.padded_value_dimension;
  const std::uint64_t key_blocks = div_ceil<std::uint64_t>(keys, std::max<std::uint64_t>(1, bk));
  // At least 1 even for an output without rows, because the score term divides by it.
  const std::uint64_t query_blocks = std::max<std::uint64_t>(1, div_ceil<std::uint64_t>(queries, std::max<std::uint64_t>(1, bq)));
  const std::uint64_t sixteenths = div_ceil<std::uint64_t>(dq, 16) + div_ceil<std::uint64_t>(dv, 16);
  const std::uint64_t widths = std::min<std::uint64_t>(dq + dv, UINT32_MAX);
  const std::uint64_t key_columns = std::min<std::uint64_t>(bk + 16, UINT32_MAX);

  const std::uint64_t blocks = saturating_mul<std::uint64_t>(e, saturating_mul<std::uint64_t>(bk, widths));
  // The blocks of all keys are shared out over the query blocks, rounding up: 5 key blocks times 9
  // sixteenths over 4 query blocks is 45 / 4, so 12.
  const std::uint64_t scores = saturating_mul<std::uint64_t>(saturating_mul<std::uint64_t>(2, saturating_mul<std::uint64_t>(16 * e, bk)),
                                              div_ceil<std::uint64_t>(saturating_mul<std::uint64_t>(key_blocks, sixteenths), query_blocks));
  const std::uint64_t queries_staged = saturating_mul<std::uint64_t>(e, saturating_mul<std::uint64_t>(bq, key_columns));
  estimate.temporary.standard = saturating_add<std::uint64_t>(saturating_add<std::uint64_t>(blocks, scores), queries_staged);
  estimate.temporary.interleaved = saturating_mul<std::uint64_t>(4 * bq, std::max(dv, bk));
}

}  // namespace

std::uint64_t round_up_saturating(std::uint64_t value, std::uint64_t step) {
  // A result that does not fit in 64 bits becomes UINT64_MAX, so an overflow reads as too large
  // and not as a small size.
  return vez_base::checked_round_up(value, step).value_or(UINT64_MAX);
}

mid::MemoryEstimate operator_memory_estimate(const OperatorDispatch& dispatch,
                                             const mid::OperatorRequirements& requirements,
                                             std::span<const mid::TensorType> inputs, const mid::TensorType& output) {
  mid::MemoryEstimate estimate;
  add_shard(estimate.live, output);
  // Stops at the shorter list, so an operand without a requirement is not counted. Sliced inputs
  // are left out here; where they need staging, the scratch helpers charge it.
  for (std::size_t i = 0; i < inputs.size() && i < requirements.inputs.size(); ++i) {
    if (requirements.inputs[i].materialization == OperandMaterialization::Complete) add_shard(estimate.live, inputs[i]);
  }
  std::visit(vez_base::Overloaded{
                 [&](const OperatorDispatch::BlockedGemm& gemm) {
                   std::visit(vez_base::Overloaded{
                                  [&](const mid::GemmDistribution::ParallelReduction& reduction) {
                                    parallel_reduction_scratch(gemm, reduction, requirements, inputs, output, estimate);
                                  },
                                  [&](const mid::GemmDistribution::OutputStationary&) {
                                    output_stationary_scratch(gemm, requirements, inputs, output, estimate);
                                  },
                              },
                              gemm.distribution);
                 },
                 [&](const OperatorDispatch::BlockedAttention& attention) {
                   blocked_attention_scratch(attention, inputs, output, estimate);
                 },
                 [](const auto&) {},
             },
             dispatch);
  // Must follow the visit, since `temporary` is not final before it. The classes are summed apart
  // because each has its own window.
  estimate.peak = {saturating_add<std::uint64_t>(estimate.live.standard, estimate.temporary.standard),
                   saturating_add<std::uint64_t>(estimate.live.interleaved, estimate.temporary.interleaved)};
  return estimate;
}

}  // namespace vez_codegen::estimate
