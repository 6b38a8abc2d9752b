// Making a chosen plan real on one planning branch: operands are cast and rearranged into the
// formats the plan requires, the result value is created, and the operation is priced and
// appended with its exchange and memory estimates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vez_codegen/cost/memoized_cost_model.hpp"
#include "vez_codegen/graph/operation.hpp"
#include "vez_codegen/mid/lowering_state.hpp"
#include "vez_codegen/mid/mid_program.hpp"
#include "vez_codegen/mid/plans.hpp"

namespace vez_codegen::mid {

using ValueMap = std::map<graph::ValueId, MidValueId>;

// A new value holding `source`'s graph value and storage origin in another type; it holds
// weights when `source` does.
MidValueId derived_value(LoweringState& state, MidValueId source, TensorType tensor_type);

// Fixes the layout of an automatic input the first time an operand requirement reaches it;
// false (and no change) for every other value.
bool retarget_automatic_input(LoweringState& state, MidValueId value, Layout layout);

// The value holding `value`'s data in `required`, after appending a cast (in the old layout)
// and then a rearrangement where needed.
MidValueId ensure_format(MidValueId value, TensorFormat required, OperandMaterialization materialization,
                         graph::OperationId source, cost::MemoizedCostModel& cost, LoweringState& state,
                         std::vector<MidOperation>& operations);

// The cast kernel `ensure_format` would call to bring a value of `from` into `to`'s precision,
// when no device kernel implements it; nothing when every conversion it would insert can be
// built (a change of layout is moved by copies where no rearrangement kernel does it).
std::optional<TileKernelSpec> unimplemented_conversion(const TensorFormat& from, const TensorFormat& to);

// What applying a plan costs that depends only on the plan and the operand shapes: the operands
// always arrive in the plan's required formats. The beam search prices each plan once and
// applies it to many branches.
struct PlanPrice {
  std::uint64_t operator_cycles = 0;  // on the required operand types
  cost::ExchangeFootprint exchange;
  MemoryEstimate memory;  // exchange rows included
};

PlanPrice price_plan(const Plan& plan, std::span<const TensorShape> input_shapes, const TensorShape& output_shape,
                     const cost::CostModel& cost);

// `single_use[i]`: the graph value of operand i is read exactly once in the region being planned.
// `price`, when given, is `price_plan` of this plan on these shapes.
void apply_selected_plan(const graph::Operation& operation, TensorShape output_shape, Plan plan,
                         const std::vector<bool>& single_use, cost::MemoizedCostModel& cost, ValueMap& value_map,
                         LoweringState& state, std::vector<MidOperation>& operations,
                         const PlanPrice* price = nullptr);

// Cycles a precision cast of a value of `from` takes to `to` precision.
std::uint64_t cast_cycles(const TensorType& from, const Precision& to);

// Cycles needed to give each pair's first value the format of its second; pairs the value map
// does not hold both of cost nothing.
std::uint64_t format_equality_cost(std::span<const std::pair<graph::ValueId, graph::ValueId>> pairs,
                                   const ValueMap& value_map, const std::vector<MidValue>& values,
                                   cost::MemoizedCostModel& cost);

}  // namespace vez_codegen::mid
