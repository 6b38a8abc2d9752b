// The planner's price of operator plans and format conversions, in estimated tile cycles.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "vez_codegen/mid/deferred_transform.hpp"
#include "vez_codegen/mid/exchange_footprint.hpp"
#include "vez_codegen/mid/mid_operator.hpp"
#include "vez_codegen/mid/operand_requirement.hpp"
#include "vez_codegen/mid/operator_dispatch.hpp"
#include "vez_codegen/mid/tensor_type.hpp"

namespace vez_codegen::cost {

// The price of a conversion that cannot be priced or of a plan that does not fit tile memory:
// far above every real cost, yet far enough below 2^64 that sums of a few still order.
inline constexpr std::uint64_t infeasible_cost = 0x1FFF'FFFF'FFFF'FFFF;

// Bytes a tile's exchange needs per transfer chunk.
inline constexpr std::uint64_t transfer_chunk_bytes = 16'592;

struct RearrangementCost {
  std::uint64_t cycles = 0;
  // Bytes of the exchange row tables the conversion needs; 0 when the tiling is unchanged.
  std::uint64_t exchange_row_bytes = 0;
  friend bool operator==(const RearrangementCost&, const RearrangementCost&) = default;
};

void debug_fmt(std::string& out, const RearrangementCost& cost);

// Planning calls one model from several threads at once: its methods must be safe to run
// concurrently (as pure functions of their arguments are).
class CostModel {
 public:
  virtual ~CostModel() = default;

  virtual std::uint64_t operator_cycles(const mid::MidOperator& operator_, const mid::OperatorDispatch& dispatch,
                                        const mid::OperatorRequirements& requirements,
                                        std::span<const mid::TensorType> inputs,
                                        const mid::TensorType& output) const = 0;

  virtual RearrangementCost rearrangement_cost(const mid::TensorShape& shape, mid::Precision precision,
                                               const mid::Layout& from, const mid::Layout& to) const = 0;

  // What an operation pays to read `view`, a deferred result whose data lies in `source`, in the
  // `required` format; `unfused_cycles` when it cannot read through the transform.
  virtual std::uint64_t deferred_input_cycles(const mid::DeferredTransform& transform, const mid::TensorType& source,
                                              const mid::TensorType& view, const mid::TensorType& required,
                                              std::uint64_t unfused_cycles) const = 0;

  virtual ExchangeFootprint operator_exchange_footprint(const mid::OperatorDispatch& dispatch,
                                                        std::span<const mid::TensorType> inputs,
                                                        const mid::TensorType& output) const = 0;

  // The operator on its required operand types, plus rearranging every sliced input that is not
  // yet in its required layout; complete inputs are converted by operations of their own.
  std::uint64_t operator_transition_cycles(const mid::MidOperator& operator_, const mid::OperatorDispatch& dispatch,
                                           const mid::OperatorRequirements& requirements,
                                           std::span<const mid::TensorType> current,
                                           std::span<const mid::TensorType> required,
                                           const mid::TensorType& output) const;
};

}  // namespace vez_codegen::cost
