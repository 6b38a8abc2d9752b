/*
 * Supplies the equality that the header only declares for the two mutually recursive types, and
 * the debug text of tile programs and placed exchanges. Comparing programs descends from the step
 * list into repeat bodies and back to steps. Printing follows the same path: a program passes its
 * step list to the record helper, and a repeat passes its body.
 */
#include "vez_codegen/tile/tile_program.hpp"

#include "vez_base/debug.hpp"
#include "vez_base/overloaded.hpp"
#include "vez_codegen/tile/placed_exchange.hpp"

namespace vez_codegen {

using vez_base::debug_record;
using vez_base::debug_tuple;

namespace tile_step {
// Written by hand, so a field added to Repeat must be added here too, or repeats that differ only
// in it compare equal. Comparing `body` calls TileStep's operator== for its elements; the
// recursion ends at steps that hold no repeat.
bool operator==(const Repeat& a, const Repeat& b) {
  return a.pointers == b.pointers && a.body == b.body && a.start_sample == b.start_sample &&
         a.end_sample == b.end_sample && a.count == b.count;
}
}  // namespace tile_step

bool operator==(const TileStep& a, const TileStep& b) {
  using Variant = TileStep::variant;
  // The casts select std::variant's own comparison. A plain `a == b` would pick this same function
  // again and recurse without end.
  return static_cast<const Variant&>(a) == static_cast<const Variant&>(b);
}

void debug_fmt(std::string& out, const RepeatPointer& pointer) {
  debug_record(out, "RepeatPointer", "start", pointer.start, "stride", pointer.stride);
}

void debug_fmt(std::string& out, const TileAddress& address) {
  std::visit(vez_base::Overloaded{
                 [&](const TileAddress::Absolute& a) { debug_tuple(out, "Absolute", a.address); },
                 [&](const TileAddress::Pointer& p) {
                   // Index and offset are both bare numbers, so they are labelled, while the lone
                   // absolute address needs no label.
                   debug_record(out, "Pointer", "index", p.index, "offset", p.offset);
                 },
             },
             address);
}

void debug_fmt(std::string& out, const ExchangePatch& patch) {
  debug_record(out, "ExchangePatch", "values", patch.values, "table_address", patch.table_address, "word_offset",
               patch.word_offset);
}

// `offsets` and `values` print as two separate lists; entry i of one belongs to entry i of the
// other.
void debug_fmt(std::string& out, const ExchangeSetupPatch& patch) {
  debug_record(out, "ExchangeSetupPatch", "offsets", patch.offsets, "offsets_address", patch.offsets_address,
               "values", patch.values, "values_address", patch.values_address);
}

void debug_fmt(std::string& out, const ExchangeStep& step) {
  debug_record(out, "ExchangeStep", "program", step.program, "row_address", step.row_address, "setup", step.setup,
               "patches", step.patches, "start_sample", step.start_sample, "end_sample", step.end_sample,
               "control_word", step.control_word, "participating", step.participating);
}

void debug_fmt(std::string& out, const TileStep& step) {
  // ExchangeStep is a type of its own with its own debug_fmt, so its record is wrapped in the name
  // "Exchange". The other alternatives are written out field by field here.
  std::visit(vez_base::Overloaded{
                 [&](const TileStep::Exchange& e) { debug_tuple(out, "Exchange", e); },
                 [&](const TileStep::Compute& c) {
                   debug_record(out, "Compute", "symbol", c.symbol, "operands", c.operands, "scalars", c.scalars,
                                "start_sample", c.start_sample, "end_sample", c.end_sample, "output", c.output);
                 },
                 [&](const TileStep::Repeat& r) {
                   // `body` is a vector of TileStep, so its elements need the very overload being
                   // defined here.
                   debug_record(out, "Repeat", "pointers", r.pointers, "body", r.body, "start_sample",
                                r.start_sample, "end_sample", r.end_sample, "count", r.count);
                 },
                 [&](const TileStep::Checkpoint& c) {
                   debug_record(out, "Checkpoint", "start_sample", c.start_sample, "end_sample", c.end_sample,
                                "operation", c.operation, "breakpoint", c.breakpoint);
                 },
             },
             step);
}

void debug_fmt(std::string& out, const TileProgram& program) {
  debug_record(out, "TileProgram", "steps", program.steps, "tile", program.tile);
}

namespace tile {
// Defined in namespace `tile` beside PlacedExchange, where argument-dependent lookup finds it. The
// record has the fields of an ExchangeStep without the two samples.
void debug_fmt(std::string& out, const PlacedExchange& placed) {
  debug_record(out, "PlacedExchange", "program", placed.program, "row_address", placed.row_address, "setup",
               placed.setup, "patches", placed.patches, "control_word", placed.control_word, "participating",
               placed.participating);
}
}  // namespace tile

}  // namespace vez_codegen
