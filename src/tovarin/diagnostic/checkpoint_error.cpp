/*
 * Renders a checkpoint error as text in two forms, one to be read as a message and one that shows
 * the error's structure. Both visit the variant with one lambda for each alternative, so a new
 * alternative does not compile until both handle it. The alternatives without data share one table
 * of fixed sentences, and the two that wrap a lower-level error hand the work to that error's own
 * formatting. Text is appended to the caller's string, and what it already holds stays.
 */
#include "tovarin/diagnostic/checkpoint_error.hpp"

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"
#include "vez_driver/tile_state.hpp"

namespace tovarin::diagnostic {

namespace {

namespace e = checkpoint_error;
using Kind = e::Fixed::Kind;

// Both forms take their wording from here, so a change to a sentence shows in the debug form too.
const char* text(Kind kind) {
  switch (kind) {
    case Kind::NoTiles: return "diagnostic application has no tiles";
    case Kind::Integer: return vez_base::TryFromIntError::text;
    case Kind::PreviousMissing: return "previous diagnostic checkpoint is missing";
    case Kind::AddressOverflow: return "diagnostic tensor address overflow";
    case Kind::UnalignedF32: return "unaligned F32 diagnostic value";
    case Kind::F8Decoding: return "F8 diagnostic decoding is not implemented";
    case Kind::SampleOutOfRange: return "host reference sample is out of range";
  }
  // Reached only by a value outside the enumerators, as each of them returns above. With no
  // default case, a compiler can warn when a new kind is left out.
  return "";
}

}  // namespace

void display_fmt(std::string& out, const CheckpointError& error) {
  std::visit(vez_base::Overloaded{
                 [&](const e::Fixed& x) { out += text(x.kind); },
                 [&](const e::ExtraCheckpoint& x) {
                   vez_base::format_to(out, "unexpected extra device checkpoint {}", x.index);
                 },
                 [&](const e::WrongException& x) {
                   // Gives the decoded exception and the raw word, so the status bits outside the
                   // exception code are not lost: code 3 in bits 4 to 7, with all else zero, shows
                   // as 0x30.
                   vez_base::format_to(out, "tile {} stopped at operator {} with {} (status {:#x})", x.tile,
                                       x.operation, vez_driver::tile_exception_of_status(x.status), x.status);
                 },
                 [&](const e::MissingReference& x) {
                   vez_base::format_to(out, "host reference for value {} is missing", x.value);
                 },
                 [&](const e::AbsentSample& x) {
                   vez_base::format_to(out, "value {} sample {} is absent from all diagnostic shards", x.value,
                                       x.index);
                 },
                 [&](const e::Mismatch& x) {
                   // The record list is capped at 16, so the totals follow it: 40 mismatches list
                   // 16 records and still report 40.
                   vez_base::format_to(out, "operator {} value {} numerical comparison failed: {:?} ({} of {} samples "
                                       "mismatch)",
                                       x.operation, x.value, x.records, x.mismatches, x.samples);
                 },
                 [&](const e::Diagnostic& x) { out += vez_base::to_display(x.error); },
                 [&](const e::Device& x) { out += vez_base::to_display(x.error); },
             },
             error);
}

// Keeps field names and raw values: the status stays undecoded here, and a fixed kind shows its
// sentence, not its enumerator.
void debug_fmt(std::string& out, const CheckpointError& error) {
  std::visit(vez_base::Overloaded{
                 [&](const e::Fixed& x) { vez_base::debug_tuple(out, "Fixed", std::string_view(text(x.kind))); },
                 [&](const e::ExtraCheckpoint& x) { vez_base::debug_record(out, "ExtraCheckpoint", "index", x.index); },
                 [&](const e::WrongException& x) {
                   vez_base::debug_record(out, "WrongException", "tile", x.tile, "operation", x.operation, "status",
                                          x.status);
                 },
                 [&](const e::MissingReference& x) {
                   vez_base::debug_record(out, "MissingReference", "value", x.value);
                 },
                 [&](const e::AbsentSample& x) {
                   vez_base::debug_record(out, "AbsentSample", "value", x.value, "index", x.index);
                 },
                 [&](const e::Mismatch& x) {
                   vez_base::debug_record(out, "Mismatch", "operation", x.operation, "value", x.value, "records",
                                          x.records, "mismatches", x.mismatches, "samples", x.samples);
                 },
                 [&](const e::Diagnostic& x) { vez_base::debug_tuple(out, "Diagnostic", x.error); },
                 [&](const e::Device& x) { vez_base::debug_tuple(out, "Device", x.error); },
             },
             error);
}

}  // namespace tovarin::diagnostic
