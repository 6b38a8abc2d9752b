/*
 * Turns a `GraphError` into text in two forms: a sentence for people and a structured form that
 * mirrors the type's fields. Both visit the variant with one handler per alternative and no
 * catch-all, so a new error kind does not compile until each form handles it. Text is appended to
 * the caller's string, and what it already holds stays in place.
 */
#include "vez_codegen/graph/graph_error.hpp"

#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::graph {

// Ids are embedded in their debug form, so a message reads "value ValueId(7) is not available in
// this operation list".
void display_fmt(std::string& out, const GraphError& error) {
  using vez_base::format_to;
  // `std::visit` accepts `GraphError` itself because the type derives publicly from
  // `std::variant`.
  std::visit(
      vez_base::Overloaded{
          [&](const GraphError::EmptyName&) { out += "graph name must not be empty"; },
          [&](const GraphError::UnknownValue& e) {
            format_to(out, "value {} is not available in this operation list", vez_base::to_debug(e.value));
          },
          [&](const GraphError::UnknownSequence& e) {
            format_to(out, "value sequence {} does not exist", vez_base::to_debug(e.sequence));
          },
          [&](const GraphError::EmptyRepeat&) { out += "repeat count must be nonzero"; },
          [&](const GraphError::ShortSequence& e) {
            format_to(out, "value sequence {} has {} entries for {} iterations", vez_base::to_debug(e.sequence),
                      e.available, e.required);
          },
          [&](const GraphError::YieldArity& e) {
            // The actual count comes first here, the reverse of the field order: expected 1 and
            // actual 0 reads "yielded 0 values for 1 carried values".
            format_to(out, "repeat body yielded {} values for {} carried values", e.actual, e.expected);
          },
          [&](const GraphError::InvalidShape& e) { format_to(out, "operation has invalid shapes: {}", e.message); },
          [&](const GraphError::SequenceShape& e) {
            format_to(out, "value sequence entry {} has a different shape from its first entry", e.entry);
          },
          [&](const GraphError::YieldShape& e) {
            // Yields and carried values are paired by position, so one index names both.
            format_to(out, "repeat yield {} does not have the shape of carried value {}", e.index, e.index);
          },
      },
      error);
}

// Kinds without data print as the bare name, a single payload as a tuple such as
// UnknownValue(ValueId(7)), and named fields as a record such as YieldShape { index: 2 }.
void debug_fmt(std::string& out, const GraphError& error) {
  using vez_base::debug_record;
  using vez_base::debug_tuple;
  std::visit(vez_base::Overloaded{
                 [&](const GraphError::EmptyName&) { out += "EmptyName"; },
                 [&](const GraphError::UnknownValue& e) { debug_tuple(out, "UnknownValue", e.value); },
                 [&](const GraphError::UnknownSequence& e) { debug_tuple(out, "UnknownSequence", e.sequence); },
                 [&](const GraphError::EmptyRepeat&) { out += "EmptyRepeat"; },
                 [&](const GraphError::ShortSequence& e) {
                   debug_record(out, "ShortSequence", "sequence", e.sequence, "available", e.available, "required",
                                e.required);
                 },
                 [&](const GraphError::YieldArity& e) {
                   // Both counts are plain integers, so swapping them would still compile; each
                   // label has to stay next to its own field.
                   debug_record(out, "YieldArity", "expected", e.expected, "actual", e.actual);
                 },
                 [&](const GraphError::InvalidShape& e) { debug_tuple(out, "InvalidShape", e.message); },
                 [&](const GraphError::SequenceShape& e) { debug_record(out, "SequenceShape", "entry", e.entry); },
                 [&](const GraphError::YieldShape& e) { debug_record(out, "YieldShape", "index", e.index); },
             },
             error);
}

}  // namespace vez_codegen::graph
