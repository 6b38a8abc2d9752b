/*
 * Appends the debug text of an operator, chosen by the alternative it holds: a record with named
 * fields, a tuple around the options, or the bare name for Gelu, which has no fields.
 */
#include "vez_codegen/mid/mid_operator.hpp"

#include "vez_base/overloaded.hpp"

namespace vez_codegen::mid {

void debug_fmt(std::string& out, const MidOperator& op) {
  using vez_base::debug_record;
  using vez_base::debug_tuple;
  // The handlers have no generic fallback, so an alternative added to MidOperator does not compile
  // until it is given one here.
  std::visit(vez_base::Overloaded{
                 [&](const MidOperator::Gemm& o) {
                   debug_record(out, "Gemm", "options", o.options, "multiply", o.multiply, "accumulate", o.accumulate);
                 },
                 [&](const MidOperator::Gelu&) { out += "Gelu"; },
                 [&](const MidOperator::Add& o) { debug_tuple(out, "Add", o.options); },
                 [&](const MidOperator::SplitHeads& o) { debug_tuple(out, "SplitHeads", o.options); },
                 [&](const MidOperator::FlashAttention& o) {
                   debug_record(out, "FlashAttention", "options", o.options, "accumulate", o.accumulate);
                 },
             },
             op);
}

}  // namespace vez_codegen::mid
