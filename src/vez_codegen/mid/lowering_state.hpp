// The planner's growing table of values. A beam-search branch owns one and copies it when it
// branches; it becomes the values of the mid-level program.
#pragma once

#include <set>
#include <vector>

#include "vez_codegen/mid/mid_program.hpp"

namespace vez_codegen::mid {

struct LoweringState {
  std::vector<MidValue> values;
  // Automatic inputs of the configuration whose layout no operand has fixed yet.
  std::set<MidValueId> automatic_inputs;
  // Values holding weights: parameter inputs and every value converted from one.
  std::set<MidValueId> parameter_values;
  friend bool operator==(const LoweringState&, const LoweringState&) = default;
};

}  // namespace vez_codegen::mid
