// The chosen implementation of one operator: which tile kernels run, how the work is blocked and
// spread over tiles, what the operands must look like and how much exchange it needs.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vez_codegen/mid/deferred_transform.hpp"
#include "vez_codegen/mid/exchange_footprint.hpp"
#include "vez_codegen/mid/mid_operator.hpp"
#include "vez_codegen/mid/mid_value_id.hpp"
#include "vez_codegen/mid/operand_requirement.hpp"
#include "vez_codegen/mid/operator_dispatch.hpp"
#include "vez_codegen/mid/plan_validation_error.hpp"
#include "vez_codegen/mid/tensor_type.hpp"

namespace vez_codegen::mid {

// An input read through a deferred transform of another value instead of the named value.
struct DeferredInputPlan {
  MidValueId producer;  // the deferred value the operation names as its input
  MidValueId source;    // the value that holds the data
  DeferredTransform transform;
  auto operator<=>(const DeferredInputPlan&) const = default;
};

// A result that is not materialized but stays a view of one of the operation's inputs.
struct DeferredOutputPlan {
  std::uint64_t source_input = 0;
  DeferredTransform transform;
  // What materializing the result would cost, charged to a consumer that cannot read the view.
  std::uint64_t unfused_cycles = 0;
  auto operator<=>(const DeferredOutputPlan&) const = default;
};

struct OperatorPlan {
  MidOperator operator_;
  OperatorDispatch dispatch;
  OperatorRequirements requirements;
  cost::ExchangeFootprint exchange;
  std::optional<DeferredOutputPlan> deferred_output;
  std::vector<std::optional<DeferredInputPlan>> deferred_inputs;  // one per operation input

  // Whether the plan fits the operand types it is about to be applied to; the first failing
  // check decides the error.
  std::expected<void, PlanValidationError> validate(std::span<const TensorType> inputs, const TensorType& output) const;

  auto operator<=>(const OperatorPlan&) const = default;
};

void debug_fmt(std::string& out, const DeferredInputPlan& plan);
void debug_fmt(std::string& out, const DeferredOutputPlan& plan);
void debug_fmt(std::string& out, const OperatorPlan& plan);

}  // namespace vez_codegen::mid
