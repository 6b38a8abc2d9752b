/*
 * Turns a DiagnosticError into text in two forms: a sentence for the user and a structured record
 * for debugging. Both visit the variant with one handler for each alternative, so a new
 * alternative does not compile until both functions handle it. The fixed-text failures share one
 * table, and a storage error is passed on to its own formatting.
 */
#include "tovarin/diagnostic/diagnostic_error.hpp"

#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace tovarin::diagnostic {

namespace {

using Kind = DiagnosticError::Unsupported::Kind;

// Tests compare these texts literally, F8Encoding's for one, so a change of wording has to be made
// there too. The pointers are to string literals and stay valid for the whole program.
const char* text(Kind kind) {
  switch (kind) {
    case Kind::F8Encoding: return "F8 diagnostic encoding is not implemented";
    case Kind::GemmRank: return "GEMM diagnostic operands must have rank at least two";
    case Kind::GemmInner: return "GEMM diagnostic inner dimensions differ";
    case Kind::Broadcast: return "diagnostic broadcast shapes are incompatible";
    case Kind::SplitHeadsRank: return "SplitHeads diagnostic input must have rank three";
    case Kind::SplitHeadsWidth: return "SplitHeads diagnostic width is not divisible by heads";
    case Kind::QueryRank: return "attention query must have rank three";
    case Kind::KeyRank: return "attention key must have rank three";
    case Kind::ValueRank: return "attention value must have rank three";
    case Kind::AttentionShapes: return "attention diagnostic shapes are incompatible";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new Kind has no text.
  return "";
}

}  // namespace

void display_fmt(std::string& out, const DiagnosticError& error) {
  std::visit(vez_base::Overloaded{
                 [&](const DiagnosticError::MissingMetadata& e) {
                   vez_base::format_to(out, "diagnostic metadata for {} is missing", e.name);
                 },
                 [&](const DiagnosticError::MissingBindingSlice& e) {
                   vez_base::format_to(out, "binding slice for {} shard is missing", e.binding);
                 },
                 [&](const DiagnosticError::Unsupported& e) { out += text(e.kind); },
                 [&](const DiagnosticError::Storage& e) { out += vez_base::to_display(e.error); },
             },
             error);
}

// The records carry the names of the alternatives, which the display text leaves out.
void debug_fmt(std::string& out, const DiagnosticError& error) {
  std::visit(vez_base::Overloaded{
                 [&](const DiagnosticError::MissingMetadata& e) {
                   vez_base::debug_record(out, "MissingMetadata", "name", e.name);
                 },
                 [&](const DiagnosticError::MissingBindingSlice& e) {
                   vez_base::debug_record(out, "MissingBindingSlice", "binding", e.binding);
                 },
                 [&](const DiagnosticError::Unsupported& e) {
                   // The record shows the display sentence, not the name or number of the Kind.
                   vez_base::debug_tuple(out, "Unsupported", std::string_view(text(e.kind)));
                 },
                 [&](const DiagnosticError::Storage& e) { vez_base::debug_tuple(out, "Storage", e.error); },
             },
             error);
}

}  // namespace tovarin::diagnostic
