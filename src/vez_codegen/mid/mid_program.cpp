/*
 * Appends debug text for the nested parts of a mid-level program. The printers follow the nesting
 * of the types: a region holds operations, an operation holds a kind, and a repeat kind holds a
 * body that is again a region. The recursion ends at regions without a repeat.
 */
#include "vez_codegen/mid/mid_program.hpp"

#include "vez_base/overloaded.hpp"

namespace vez_codegen::mid {

void debug_fmt(std::string& out, const MidRegion& region) {
  vez_base::debug_record(out, "MidRegion", "arguments", region.arguments, "operations", region.operations, "yields",
                         region.yields, "estimated_cycles", region.estimated_cycles, "peak_memory", region.peak_memory);
}

void debug_fmt(std::string& out, const MidRepeat& repeat) {
  vez_base::debug_record(out, "MidRepeat", "count", repeat.count, "carried_inputs", repeat.carried_inputs,
                         "invariant_inputs", repeat.invariant_inputs, "iterated_inputs", repeat.iterated_inputs, "body",
                         repeat.body);
}

void debug_fmt(std::string& out, const MidOperationKind& kind) {
  using vez_base::debug_record;
  using vez_base::debug_tuple;
  // Single-payload kinds print as a tuple, conversions as a from/to record. Each alternative needs
  // its own handler, or the visit does not compile.
  std::visit(
      vez_base::Overloaded{
          [&](const MidOperationKind::Operator& k) { debug_tuple(out, "Operator", k.operator_); },
          [&](const MidOperationKind::CastPrecision& k) {
            debug_record(out, "CastPrecision", "from", k.from, "to", k.to);
          },
          [&](const MidOperationKind::Rearrange& k) { debug_record(out, "Rearrange", "from", k.from, "to", k.to); },
          [&](const MidOperationKind::Repeat& k) { debug_tuple(out, "Repeat", k.repeat); },
      },
      kind);
}

void debug_fmt(std::string& out, const MidOperation& operation) {
  // Both optional plans are passed whatever the kind, so the text shows which of them is set: the
  // operator plan for an operator, the conversion plan for a cast or rearrangement.
  vez_base::debug_record(out, "MidOperation", "source", operation.source, "inputs", operation.inputs, "results",
                         operation.results, "kind", operation.kind, "operator_plan", operation.operator_plan,
                         "conversion_plan", operation.conversion_plan, "estimated_cycles", operation.estimated_cycles,
                         "memory", operation.memory);
}

}  // namespace vez_codegen::mid
