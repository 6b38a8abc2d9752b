// Why an operator plan does not fit the operand types it is about to be applied to. The planner
// drops such a plan; the kind only says why.
#pragma once

#include <cstdint>
#include <string>

namespace vez_codegen::mid {

enum class PlanValidationError : std::uint8_t {
  OperandCount,
  DispatchMismatch,
  ShapeMismatch,
  TileGroupMismatch,
  OutputLayoutMismatch,
  OrderMismatch,
};

void display_fmt(std::string& out, PlanValidationError error);
void debug_fmt(std::string& out, PlanValidationError error);

}  // namespace vez_codegen::mid
