/*
 * Turns a plan validation error into text, either a phrase for messages or the bare enumerator
 * name for debug output. Both functions append to `out` without clearing it, so a caller can build
 * a longer message around them.
 */
#include "vez_codegen/mid/plan_validation_error.hpp"

namespace vez_codegen::mid {

// There is no default case, so compilers that warn about unhandled enumerators can point here when
// one is added.
void display_fmt(std::string& out, PlanValidationError error) {
  switch (error) {
    case PlanValidationError::OperandCount:
      out += "plan operand count does not match the operation";
      return;
    case PlanValidationError::DispatchMismatch:
      out += "plan dispatch does not implement its operator";
      return;
    case PlanValidationError::ShapeMismatch:
      out += "plan blocking does not match the operand shapes";
      return;
    case PlanValidationError::TileGroupMismatch:
      out += "plan operands are not on the output's tile group";
      return;
    case PlanValidationError::OutputLayoutMismatch:
      out += "plan output layout does not fit the output shape";
      return;
    case PlanValidationError::OrderMismatch:
      out += "plan operand element orders do not match its operator";
      return;
  }
}

// Each string repeats the enumerator's spelling, so renaming an enumerator means changing its
// string too.
void debug_fmt(std::string& out, PlanValidationError error) {
  switch (error) {
    case PlanValidationError::OperandCount:
      out += "OperandCount";
      return;
    case PlanValidationError::DispatchMismatch:
      out += "DispatchMismatch";
      return;
    case PlanValidationError::ShapeMismatch:
      out += "ShapeMismatch";
      return;
    case PlanValidationError::TileGroupMismatch:
      out += "TileGroupMismatch";
      return;
    case PlanValidationError::OutputLayoutMismatch:
      out += "OutputLayoutMismatch";
      return;
    case PlanValidationError::OrderMismatch:
      out += "OrderMismatch";
      return;
  }
}

}  // namespace vez_codegen::mid
