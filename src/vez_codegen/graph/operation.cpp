/*
 * Prints operations, their kinds and regions in debug form by appending to the caller's string.
 * The three functions call each other: an operation prints its kind, a repeat kind prints its body
 * region, and a region prints its operations, so nested repeats come out in full.
 */
#include "vez_codegen/graph/operation.hpp"

#include "vez_base/overloaded.hpp"

namespace vez_codegen::graph {

// A kind without options prints as its bare name, the others around their options. There is no
// catch-all handler, so a new kind fails to compile until it is added here.
void debug_fmt(std::string& out, const OperationKind& kind) {
  using vez_base::debug_tuple;
  std::visit(vez_base::Overloaded{
                 [&](const OperationKind::Gemm& k) { debug_tuple(out, "Gemm", k.options); },
                 [&](const OperationKind::Gelu&) { out += "Gelu"; },
                 [&](const OperationKind::Add& k) { debug_tuple(out, "Add", k.options); },
                 [&](const OperationKind::SplitHeads& k) { debug_tuple(out, "SplitHeads", k.options); },
                 [&](const OperationKind::FlashAttention& k) { debug_tuple(out, "FlashAttention", k.options); },
                 [&](const OperationKind::Repeat& k) {
                   // The body comes last, after the short fields, since it can be arbitrarily
                   // long.
                   vez_base::debug_record(out, "Repeat", "count", k.count, "carried_inputs", k.carried_inputs,
                                          "invariant_inputs", k.invariant_inputs, "sequences", k.sequences, "body",
                                          k.body);
                 },
             },
             kind);
}

// The id is printed last, after the kind, so for a repeat it follows the whole body.
void debug_fmt(std::string& out, const Operation& operation) {
  vez_base::debug_record(out, "Operation", "inputs", operation.inputs, "results", operation.results, "kind",
                         operation.kind, "id", operation.id);
}

void debug_fmt(std::string& out, const Region& region) {
  vez_base::debug_record(out, "Region", "parameters", region.parameters, "operations", region.operations, "yields",
                         region.yields, "shapes", region.shapes);
}

}  // namespace vez_codegen::graph
