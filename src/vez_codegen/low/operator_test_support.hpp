// Hand-built GEMM, split-heads and attention operations for the operator lowering tests and the
// numerical interpreter tests. Included by tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vez_codegen/low/test_support.hpp"

namespace vez_codegen::low::testing {

// Takes the format the value already has, so the plan asks for no other layout. Complete matters
// to the parallel-reduction lowering, which then refuses an A operand that can't be read from its
// own shard.
inline mid::OperandRequirement amp_requirement(const mid::TensorType& type, std::uint32_t tail = 0) {
  return mid::OperandRequirement{type.format, 32, tail, mid::LocalOperandStaging::Direct,
                                 mid::OperandMaterialization::Complete};
}

// Accumulation follows the multiply precision: F32 sums in F32, any other in F16. The block sizes
// and the weight load are starting values, as the parallel-reduction lowering sets the depth and
// the load anew for each run.
inline mid::TileKernelSpec gemm_kernel(mid::GemmKernelMode mode, std::uint32_t inner_block, std::uint32_t columns,
                                       mid::Precision multiply = mid::Precision::F16) {
  return mid::TileKernelSpec::Gemm{multiply,
                                   multiply == mid::Precision::F32 ? mid::AccumulationPrecision::F32
                                                                   : mid::AccumulationPrecision::F16,
                                   mode,
                                   mid::GemmWeightLoad::Standard,
                                   inner_block,
                                   columns};
}

// C = A × B with the operands' own layouts as the plan's requirements.
inline mid::MidOperation gemm_operation(const ProgramBuilder& b, MidValueId left, MidValueId right, MidValueId result,
                                        std::uint32_t inner_block, std::uint32_t column_block,
                                        mid::GemmDistribution distribution = mid::GemmDistribution::OutputStationary{},
                                        mid::GemmOrientation orientation = mid::GemmOrientation::Normal,
                                        std::optional<std::uint32_t> source = std::nullopt) {
  // Read from the first operand in either orientation; both kernels and the operator's own
  // description use it, so they agree.
  const mid::Precision multiply = b.type(left).format.precision;
  mid::MidOperation op;
  // Without a source the operation keeps its default one.
  if (source) op.source = graph::OperationId{*source};
  op.inputs = {left, right};
  op.results = {result};
  const mid::MidOperator gemm = mid::MidOperator::Gemm{graph::GemmOptions{}, multiply,
                                                       multiply == mid::Precision::F32 ? mid::AccumulationPrecision::F32
                                                                                       : mid::AccumulationPrecision::F16};
  op.kind = mid::MidOperationKind::Operator{gemm};
  mid::OperatorPlan plan;
  plan.operator_ = gemm;
  // The two kernels differ only in mode: the first run on an output block overwrites it, later
  // runs add to it.
  plan.dispatch = mid::OperatorDispatch::BlockedGemm{
      gemm_kernel(mid::GemmKernelMode::Initialize, inner_block, column_block, multiply),
      gemm_kernel(mid::GemmKernelMode::Accumulate, inner_block, column_block, multiply),
      inner_block,
      column_block,
      orientation,
      distribution};
  // Listed in the order of op.inputs, also for a swapped GEMM. The lowering exchanges the two
  // roles itself, so callers must not do it beforehand.
  plan.requirements.inputs = {amp_requirement(b.type(left)), amp_requirement(b.type(right))};
  plan.requirements.output = amp_requirement(b.type(result));
  plan.requirements.output_aliasing = mid::OutputAliasing::Fresh{};
  // One entry per input, all left at their defaults.
  plan.deferred_inputs.resize(2);
  op.operator_plan = std::move(plan);
  return op;
}

// The number of heads is stored in the operator's options; the dispatch is an empty tag, so the
// lowering has to take its sizes from the operation and its values.
inline mid::MidOperation split_heads_operation(const ProgramBuilder& b, MidValueId input, MidValueId result,
                                               std::uint32_t heads) {
  mid::MidOperation op;
  op.inputs = {input};
  op.results = {result};
  const mid::MidOperator split = mid::MidOperator::SplitHeads{graph::SplitHeadsOptions{heads}};
  op.kind = mid::MidOperationKind::Operator{split};
  mid::OperatorPlan plan;
  plan.operator_ = split;
  plan.dispatch = mid::OperatorDispatch::SplitHeads{};
  // Requirements come from the builder for the values as they stand, in the order of op.inputs.
  plan.requirements = b.requirements_for({input}, result);
  plan.deferred_inputs.resize(1);
  op.operator_plan = std::move(plan);
  return op;
}

// Blocked attention of query, key and value into `result`, the kernels as the planner makes them.
inline mid::MidOperation attention_operation(const ProgramBuilder& b, MidValueId query, MidValueId key, MidValueId value,
                                             MidValueId result, std::uint32_t query_block_rows,
                                             std::uint32_t padded_query, std::uint32_t padded_value,
                                             graph::AttentionOptions options = {}) {
  // Query, key and value keep this order in op.inputs and in the requirements, which are matched
  // by index.
  mid::MidOperation op;
  op.inputs = {query, key, value};
  op.results = {result};
  const mid::MidOperator attention = mid::MidOperator::FlashAttention{options, mid::AccumulationPrecision::F16};
  op.kind = mid::MidOperationKind::Operator{attention};
  mid::OperatorPlan plan;
  plan.operator_ = attention;
  // The kernels form a chain: the first has inner size padded_query and 64 columns, the second has
  // inner size 64 and padded_value columns. The columns of the first are thus the inner dimension
  // of the second, and a change to one 64 has to reach the other and the plain 64 among the block
  // sizes.
  plan.dispatch = mid::OperatorDispatch::BlockedAttention{
      gemm_kernel(mid::GemmKernelMode::Initialize, padded_query, 64),
      gemm_kernel(mid::GemmKernelMode::Initialize, 64, padded_value),
      query_block_rows,
      64,
      padded_query,
      padded_value};
  plan.requirements = b.requirements_for({query, key, value}, result);
  // Three inputs, so three default entries.
  plan.deferred_inputs.resize(3);
  op.operator_plan = std::move(plan);
  return op;
}

// Works on its own copy of the layout, so a test can derive several memory classes from one
// layout.
inline mid::Layout with_memory(mid::Layout layout, mid::MemoryClass memory) {
  layout.memory_class = memory;
  return layout;
}

}  // namespace vez_codegen::low::testing
