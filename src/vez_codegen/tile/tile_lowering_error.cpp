/*
 * Turns a lowering error into text, either as a sentence for the user or as a debug record with
 * the alternative's name and fields. Both functions append to the caller's string and leave what
 * it already holds. They dispatch with std::visit over one lambda per alternative and have no
 * catch-all, so a new alternative in the variant fails to compile until both functions handle it.
 */
#include "vez_codegen/tile/tile_lowering_error.hpp"

#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::tile {

// A wrapped kernel error is shown in its own words, with nothing in front to say it passed through
// tile lowering.
void display_fmt(std::string& out, const TileLoweringError& error) {
  using vez_base::format_to;
  using vez_base::to_debug;
  using E = TileLoweringError;
  std::visit(vez_base::Overloaded{
                 [&](const E::Kernel& e) { vez_base::write_display(out, e.error); },
                 [&](const E::UnknownExchange&) { out += "tile schedule refers to an unknown exchange phase"; },
                 [&](const E::MissingExchangeRow& e) { format_to(out, "exchange phase has no row for tile {}", e.tile); },
                 [&](const E::NestedRepeat&) { out += "nested finalized repeats are not yet supported"; },
                 [&](const E::Overflow&) { out += "tile-program address arithmetic overflowed"; },
                 [&](const E::InvalidRepeat&) { out += "repeat iterated input has no placed first block"; },
                 [&](const E::MissingExecutionTiles& e) {
                   // The execution count is printed first although the struct stores `scheduled`
                   // first: {2, 1} reads "execution has 1 tiles, fewer than the 2 scheduled
                   // tiles".
                   format_to(out, "execution has {} tiles, fewer than the {} scheduled tiles", e.execution,
                             e.scheduled);
                 },
                 [&](const E::ExchangeCodeMemory& e) {
                   // `end` is exclusive: a 12-byte table at 0x7fff8 prints as 0x7fff8..0x80004.
                   format_to(out, "exchange rows occupy 0x{:x}..0x{:x}, beyond executable tile SRAM at 0x{:x}",
                             e.start, e.end, e.limit);
                 },
                 [&](const E::InvalidLocalCopy& e) {
                   // Shard ids go through their debug form, while offsets and the byte count are
                   // plain decimals.
                   format_to(out, "tile {} local copy {:?}+{} -> {:?}+{} has invalid addresses or byte count {}",
                             e.tile, e.source_shard, e.source_offset, e.destination_shard, e.destination_offset,
                             e.bytes);
                 },
             },
             error);
}

// Fields appear in declaration order under their member names; alternatives without fields give
// just their name.
void debug_fmt(std::string& out, const TileLoweringError& error) {
  using vez_base::debug_record;
  using vez_base::debug_tuple;
  using E = TileLoweringError;
  std::visit(vez_base::Overloaded{
                 [&](const E::Kernel& e) { debug_tuple(out, "Kernel", e.error); },
                 [&](const E::UnknownExchange&) { out += "UnknownExchange"; },
                 [&](const E::MissingExchangeRow& e) { debug_tuple(out, "MissingExchangeRow", e.tile); },
                 [&](const E::NestedRepeat&) { out += "NestedRepeat"; },
                 [&](const E::Overflow&) { out += "Overflow"; },
                 [&](const E::InvalidRepeat&) { out += "InvalidRepeat"; },
                 [&](const E::MissingExecutionTiles& e) {
                   // `scheduled` comes first here, the reverse of the sentence in display_fmt.
                   debug_record(out, "MissingExecutionTiles", "scheduled", e.scheduled, "execution", e.execution);
                 },
                 [&](const E::ExchangeCodeMemory& e) {
                   debug_record(out, "ExchangeCodeMemory", "start", e.start, "end", e.end, "limit", e.limit);
                 },
                 [&](const E::InvalidLocalCopy& e) {
                   debug_record(out, "InvalidLocalCopy", "tile", e.tile, "source_shard", e.source_shard,
                                "source_offset", e.source_offset, "destination_shard", e.destination_shard,
                                "destination_offset", e.destination_offset, "bytes", e.bytes);
                 },
             },
             error);
}

}  // namespace vez_codegen::tile
