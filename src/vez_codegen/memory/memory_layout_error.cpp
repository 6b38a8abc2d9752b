/*
 * Turns a tile-memory error into text in two forms: a sentence for messages, and a record that
 * names the alternative and its fields. Both visit the variant with one lambda per alternative, so
 * a new kind of error must be added to both before the code compiles.
 */
#include "vez_codegen/memory/memory_layout_error.hpp"

#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::memory {

void display_fmt(std::string& out, const MemoryLayoutError& error) {
  using vez_base::format_to;
  using E = MemoryLayoutError;
  std::visit(vez_base::Overloaded{
                 [&](const E::InvalidRequest& e) { format_to(out, "invalid tile-memory request for {}", e.label); },
                 [&](const E::Overlap& e) {
                   // Also the message for a region that reaches outside tile memory, since
                   // reserve() only knows that no free range contains it.
                   format_to(out, "tile-memory region {} at 0x{:x}..0x{:x} overlaps another allocation", e.label,
                             e.start, e.end);
                 },
                 [&](const E::NoRange& e) {
                   // The count is the payload alone, in decimal; padding and end alignment may be
                   // what made it fail.
                   format_to(out, "no tile-memory range can satisfy {} ({} bytes)", e.label, e.bytes);
                 },
             },
             error);
}

void debug_fmt(std::string& out, const MemoryLayoutError& error) {
  using vez_base::debug_record;
  using E = MemoryLayoutError;
  std::visit(vez_base::Overloaded{
                 [&](const E::InvalidRequest& e) { debug_record(out, "InvalidRequest", "label", e.label); },
                 [&](const E::Overlap& e) {
                   debug_record(out, "Overlap", "label", e.label, "start", e.start, "end", e.end);
                 },
                 [&](const E::NoRange& e) { debug_record(out, "NoRange", "label", e.label, "bytes", e.bytes); },
             },
             error);
}

}  // namespace vez_codegen::memory
