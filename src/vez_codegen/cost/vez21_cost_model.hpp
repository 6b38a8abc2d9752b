// The cost model of the VEZ21 tile: closed formulas over shard sizes and conversion traffic.
#pragma once

#include "vez_codegen/cost/cost_model.hpp"

namespace vez_codegen::cost {

class Vez21CostModel final : public CostModel {
 public:
  // A GEMM plan that does not fit tile memory has `infeasible_cost` added.
  std::uint64_t operator_cycles(const mid::MidOperator& operator_, const mid::OperatorDispatch& dispatch,
                                const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
                                const mid::TensorType& output) const override;

  RearrangementCost rearrangement_cost(const mid::TensorShape& shape, mid::Precision precision,
                                       const mid::Layout& from, const mid::Layout& to) const override;

  std::uint64_t deferred_input_cycles(const mid::DeferredTransform& transform, const mid::TensorType& source,
                                      const mid::TensorType& view, const mid::TensorType& required,
                                      std::uint64_t unfused_cycles) const override;

  ExchangeFootprint operator_exchange_footprint(const mid::OperatorDispatch& dispatch,
                                                std::span<const mid::TensorType> inputs,
                                                const mid::TensorType& output) const override;
};

}  // namespace vez_codegen::cost
