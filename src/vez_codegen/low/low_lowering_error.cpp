/*
 * Turns a lowering error into text in two forms: a sentence for whoever reads the failure, and a
 * compact form that names the alternative and its payload. Both functions visit the same variant
 * and append to the caller's string, so text already in it stays and a caller can build a longer
 * message around the error. They share no state and can be called in either order. A new
 * alternative needs a handler in both.
 */
#include "vez_codegen/low/low_lowering_error.hpp"

#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::low {

// Fixed sentences are appended directly; alternatives with a payload go through `format_to`, which
// fills the braces in argument order.
void display_fmt(std::string& out, const LowLoweringError& error) {
  using vez_base::format_to;
  using vez_base::to_debug;
  using E = LowLoweringError;
  // No handler is generic, so an alternative left without one stops the build instead of printing
  // nothing.
  std::visit(vez_base::Overloaded{
                 [&](const E::EmptyTileGroup&) { out += "low-level lowering requires a nonzero tile count"; },
                 [&](const E::TileCountMismatch& e) {
                   // With declared 8 and scheduled 4 the text ends "declares 8 tiles, but the
                   // schedule capacity is 4"; swapping the two arguments would still compile and
                   // reverse the meaning.
                   format_to(out, "value {} declares {} tiles, but the schedule capacity is {}", to_debug(e.value),
                             e.declared, e.scheduled);
                 },
                 [&](const E::UnknownValue& e) { format_to(out, "value {} does not exist", to_debug(e.value)); },
                 [&](const E::ResultArity&) { out += "operation must have exactly one result"; },
                 [&](const E::MissingOperatorPlan&) {
                   out += "operator operation is missing its selected whole-device plan";
                 },
                 [&](const E::InvalidOperatorPlan&) {
                   // `dispatch_input_view` also returns this when an operand's local shard has a
                   // deferred origin but the value has no entry in `deferred_conversions`: such a
                   // shard is never filled.
                   out += "operator plan is incompatible with its values or block dimensions";
                 },
                 [&](const E::MissingConversionPlan&) { out += "conversion operation is missing its selected plan"; },
                 [&](const E::InvalidConversionPlan&) {
                   // Also the result when a deferred operand's window meets no shard of its
                   // source, as rows 8..9 would for a source of 8 rows.
                   out += "conversion plan is incompatible with its input or output";
                 },
                 [&](const E::InvalidRepeat&) {
                   out += "repeat structure is inconsistent with its inputs, arguments, yields, or results";
                 },
                 [&](const E::RepeatRequiresInPlace& e) {
                   // The number is the index the error carries, printed bare, while value ids
                   // above go through `to_debug`.
                   format_to(out, "repeat carried value {} cannot alias its body argument", e.index);
                 },
                 [&](const E::InvalidIteratedBlocks& e) {
                   format_to(out, "repeat iterated input {} cannot be represented as equal contiguous blocks",
                             e.index);
                 },
                 [&](const E::CarriedInputReadAfterRepeat& e) {
                   format_to(out, "repeat carried input {} is still read after the repeat overwrites it", e.index);
                 },
                 [&](const E::IdOverflow&) { out += "too many logical shards or exchange phases"; },
                 [&](const E::Layout& e) { format_to(out, "invalid tensor layout: {}", e.error); },
                 [&](const E::Storage& e) { format_to(out, "invalid tensor storage view: {}", e.error); },
             },
             error);
}

// Alternatives without a payload print their bare name, one with a single field prints as a tuple,
// and one with several as a record.
void debug_fmt(std::string& out, const LowLoweringError& error) {
  using vez_base::debug_record;
  using vez_base::debug_tuple;
  using E = LowLoweringError;
  // The names are string literals, so renaming an alternative does not update them.
  std::visit(vez_base::Overloaded{
                 [&](const E::EmptyTileGroup&) { out += "EmptyTileGroup"; },
                 [&](const E::TileCountMismatch& e) {
                   // Arguments after the record's name alternate between field name and value; the
                   // labels keep the two tile counts apart.
                   debug_record(out, "TileCountMismatch", "value", e.value, "declared", e.declared, "scheduled",
                                e.scheduled);
                 },
                 [&](const E::UnknownValue& e) { debug_tuple(out, "UnknownValue", e.value); },
                 [&](const E::ResultArity&) { out += "ResultArity"; },
                 [&](const E::MissingOperatorPlan&) { out += "MissingOperatorPlan"; },
                 [&](const E::InvalidOperatorPlan&) { out += "InvalidOperatorPlan"; },
                 [&](const E::MissingConversionPlan&) { out += "MissingConversionPlan"; },
                 [&](const E::InvalidConversionPlan&) { out += "InvalidConversionPlan"; },
                 [&](const E::InvalidRepeat&) { out += "InvalidRepeat"; },
                 [&](const E::RepeatRequiresInPlace& e) { debug_tuple(out, "RepeatRequiresInPlace", e.index); },
                 [&](const E::InvalidIteratedBlocks& e) { debug_tuple(out, "InvalidIteratedBlocks", e.index); },
                 [&](const E::CarriedInputReadAfterRepeat& e) {
                   debug_tuple(out, "CarriedInputReadAfterRepeat", e.index);
                 },
                 [&](const E::IdOverflow&) { out += "IdOverflow"; },
                 [&](const E::Layout& e) { debug_tuple(out, "Layout", e.error); },
                 [&](const E::Storage& e) { debug_tuple(out, "Storage", e.error); },
             },
             error);
}

}  // namespace vez_codegen::low
