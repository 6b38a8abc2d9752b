/*
 * Formats a rearrangement price as debug text, and adds to the price of running an operator the
 * price of first bringing its sliced inputs into the layouts it requires. Both prices come from
 * the virtual methods of whichever model it is called on.
 */
#include "vez_codegen/cost/cost_model.hpp"

#include <algorithm>

#include "vez_base/checked.hpp"

namespace vez_codegen::cost {

void debug_fmt(std::string& out, const RearrangementCost& cost) {
  vez_base::debug_record(out, "RearrangementCost", "cycles", cost.cycles, "exchange_row_bytes",
                         cost.exchange_row_bytes);
}

std::uint64_t CostModel::operator_transition_cycles(const mid::MidOperator& operator_,
                                                    const mid::OperatorDispatch& dispatch,
                                                    const mid::OperatorRequirements& requirements,
                                                    std::span<const mid::TensorType> current,
                                                    std::span<const mid::TensorType> required,
                                                    const mid::TensorType& output) const {
  std::uint64_t total = operator_cycles(operator_, dispatch, requirements, required, output);
  // Lists of unequal length are read only as far as the shortest, so no index runs past an end.
  const std::size_t n = std::min({requirements.inputs.size(), current.size(), required.size()});
  for (std::size_t i = 0; i < n; ++i) {
    if (requirements.inputs[i].materialization != mid::OperandMaterialization::DispatchSlices) continue;
    if (current[i].format.layout == required[i].format.layout) continue;
    // Saturates because a conversion may cost infeasible_cost, just under 2^61: nine such terms
    // would wrap past 2^64 and make an impossible plan look cheap.
    total = vez_base::saturating_add(
        total, rearrangement_cost(required[i].shape, required[i].format.precision, current[i].format.layout,
                                  required[i].format.layout)
                   .cycles);
  }
  return total;
}

}  // namespace vez_codegen::cost
