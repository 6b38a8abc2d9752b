/*
 * Renders a placement error as text by visiting its variant: the display form writes a message for
 * people, the debug form writes the alternative's name with its fields. Both append to `out` and
 * leave what it already holds. Neither visitor has a catch-all, so a new alternative does not
 * compile until both handle it.
 */
#include "vez_codegen/place/placement_error.hpp"

#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::place {

// The placement tests compare these messages word for word, so a change of wording must be made
// there too.
void display_fmt(std::string& out, const PlacementError& error) {
  using vez_base::format_to;
  using E = PlacementError;
  std::visit(vez_base::Overloaded{
                 [&](const E::Storage& e) { vez_base::write_display(out, e.error); },
                 [&](const E::InvalidAlias& e) { format_to(out, "shard {} refers to an invalid alias", e.shard); },
                 [&](const E::IncompatibleAlias&) { out += "alias group crosses tile or memory-class boundaries"; },
                 [&](const E::IteratedOverlap&) {
                   out += "repeat iterated placement constraints overlap incompatibly";
                 },
                 [&](const E::IteratedStride&) {
                   // Also the message for an iterated binding without any source blocks, which
                   // collect_repeat_constraints reports with the same alternative.
                   out += "repeat iterated block is smaller than its required allocation";
                 },
                 [&](const E::OutOfMemory& e) {
                   format_to(out, "tile {} has insufficient {:?} SRAM for {} bytes", e.tile, e.class_, e.bytes);
                   // Without tensor details the message ends after the byte count, with no empty
                   // parentheses.
                   if (!e.tensors.empty()) format_to(out, " ({})", e.tensors);
                 },
                 [&](const E::Overflow&) { out += "placement arithmetic overflowed"; },
                 [&](const E::UnusableStandardRanges& e) {
                   format_to(out, "no standard tensor memory to place in: {}", e.reason);
                 },
             },
             error);
}

void debug_fmt(std::string& out, const PlacementError& error) {
  using vez_base::debug_record;
  using vez_base::debug_tuple;
  using E = PlacementError;
  std::visit(vez_base::Overloaded{
                 [&](const E::Storage& e) { debug_tuple(out, "Storage", e.error); },
                 [&](const E::InvalidAlias& e) { debug_tuple(out, "InvalidAlias", e.shard); },
                 [&](const E::IncompatibleAlias&) { out += "IncompatibleAlias"; },
                 [&](const E::IteratedOverlap&) { out += "IteratedOverlap"; },
                 [&](const E::IteratedStride&) { out += "IteratedStride"; },
                 [&](const E::OutOfMemory& e) {
                   // The tensor text is left out here although equality compares it, so two errors
                   // can print alike in debug form and still differ.
                   debug_record(out, "OutOfMemory", "tile", e.tile, "class", e.class_, "bytes", e.bytes);
                 },
                 [&](const E::Overflow&) { out += "Overflow"; },
                 [&](const E::UnusableStandardRanges& e) { debug_tuple(out, "UnusableStandardRanges", e.reason); },
             },
             error);
}

}  // namespace vez_codegen::place
