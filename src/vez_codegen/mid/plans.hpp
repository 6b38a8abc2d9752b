// The plans the beam search may choose for one operation under the types its inputs have at this
// point of planning: the built-in split-heads and blocked-attention plans, then one plan per
// matching operator candidate that fits the inputs, validates and fits a tile.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vez_codegen/graph/operation.hpp"
#include "vez_codegen/mid/mid_operator.hpp"
#include "vez_codegen/mid/operand_requirement.hpp"
#include "vez_codegen/mid/operator_candidate.hpp"
#include "vez_codegen/mid/operator_dispatch.hpp"
#include "vez_codegen/mid/operator_plan.hpp"
#include "vez_codegen/mid/pipeline_config.hpp"
#include "vez_codegen/mid/tensor_type.hpp"

namespace vez_codegen::mid {

// An operator plan before it is applied: without the exchange and deferred inputs that
// applying it works out.
struct Plan {
  MidOperator operator_;
  OperatorDispatch dispatch;
  OperatorRequirements requirements;
  std::optional<DeferredOutputPlan> deferred_output;  // split-heads plans only

  friend bool operator==(const Plan&, const Plan&) = default;
};

// Empty when the operation has no plan under these input types; always empty for a repeat. Only
// plans whose kernels the device implements are offered.
// `parameter_inputs` holds, per input, whether its value holds weights.
std::vector<Plan> plans(const graph::Operation& operation, std::span<const TensorType> input_types,
                        const std::vector<bool>& parameter_inputs, const TensorShape& output_shape,
                        const PipelineConfig& config);

// The plans, and apart from them those dropped only because their operator memory does not fit
// a tile: when nothing else is left, the beam search prices these to report the shortage as one
// of memory rather than of formats.
struct PlanSet {
  std::vector<Plan> plans;
  std::vector<Plan> too_large;
  std::string refusal;  // why there is no plan at all, where more than the formats is known
};
PlanSet plan_set(const graph::Operation& operation, std::span<const TensorType> input_types,
                 const std::vector<bool>& parameter_inputs, const TensorShape& output_shape,
                 const PipelineConfig& config);

bool plan_fits_operator_memory(const Plan& plan, std::span<const TensorType> input_types,
                               const TensorShape& output_shape, const PipelineConfig& config);

// Whether plans of `candidate` are tried for operations of this kind; a repeat matches none.
bool candidate_matches(const graph::OperationKind& kind, const OperatorCandidate& candidate);

// The candidate with its layouts taken from the actual inputs as its layout source asks;
// nothing when the inputs do not meet the source's conditions.
std::optional<OperatorCandidate> apply_layout_source(OperatorCandidate candidate,
                                                     std::span<const TensorType> input_types);

// The tile memory the planner may fill: a configured budget lowers the default, never raises it.
std::uint64_t planning_memory_budget(const PipelineConfig& config);

}  // namespace vez_codegen::mid
