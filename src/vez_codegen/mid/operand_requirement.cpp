/*
 * Appends debug text for what a plan asks of its operands and result. The printer for the whole
 * set of requirements passes on the operands, the aliasing rule and the memory relations, whose
 * own printers stand above it.
 */
#include "vez_codegen/mid/operand_requirement.hpp"

#include "vez_base/overloaded.hpp"

namespace vez_codegen::mid {

void debug_fmt(std::string& out, LocalOperandStaging staging) {
  // Everything but Direct prints as MatchRemote, so a third enumerator would need a branch of its
  // own.
  out += staging == LocalOperandStaging::Direct ? "Direct" : "MatchRemote";
}

void debug_fmt(std::string& out, OperandMaterialization materialization) {
  out += materialization == OperandMaterialization::Complete ? "Complete" : "DispatchSlices";
}

void debug_fmt(std::string& out, const OutputAliasing& aliasing) {
  using vez_base::debug_tuple;
  std::visit(vez_base::Overloaded{
                 [&](const OutputAliasing::Fresh&) { out += "Fresh"; },
                 [&](const OutputAliasing::MayAliasInputs& a) { debug_tuple(out, "MayAliasInputs", a.inputs); },
                 [&](const OutputAliasing::MustAliasInput& a) { debug_tuple(out, "MustAliasInput", a.input); },
             },
             aliasing);
}

void debug_fmt(std::string& out, const MemoryOperand& operand) {
  // The kind must be tested, not the index: the output also has index 0, the same as the first
  // input.
  if (operand.is_input()) {
    vez_base::debug_tuple(out, "Input", operand.index());
  } else {
    out += "Output";
  }
}

void debug_fmt(std::string& out, const MemoryRelation& relation) {
  // The variant has a single alternative, so std::get cannot pick the wrong one. With a second
  // alternative it would throw for that one, and this would have to become a visit.
  vez_base::debug_tuple(out, "DistinctElements", std::get<MemoryRelation::DistinctElements>(relation).operands);
}

void debug_fmt(std::string& out, const OperandRequirement& r) {
  vez_base::debug_record(out, "OperandRequirement", "format", r.format, "alignment", r.alignment, "access_tail_bytes",
                         r.access_tail_bytes, "local_staging", r.local_staging, "materialization", r.materialization);
}

void debug_fmt(std::string& out, const OperatorRequirements& r) {
  vez_base::debug_record(out, "OperatorRequirements", "inputs", r.inputs, "output", r.output, "output_aliasing",
                         r.output_aliasing, "memory_relations", r.memory_relations);
}

}  // namespace vez_codegen::mid
