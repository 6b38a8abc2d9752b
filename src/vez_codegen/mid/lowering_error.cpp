/*
 * Gives the text for failures of lowering, as a full message for users and as a compact structural
 * form for debugging. Each function visits the variant with one lambda per alternative and appends
 * to the caller's string without clearing it. Graph values and operations are printed through
 * their debug form in the messages. A new alternative must be handled in both functions, as
 * neither visit has a fallback and the code would not compile.
 */
#include "vez_codegen/mid/lowering_error.hpp"

#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::mid {

void display_fmt(std::string& out, const LoweringError& error) {
  using vez_base::format_to;
  using vez_base::to_debug;
  std::visit(
      vez_base::Overloaded{
          [&](const LoweringError::EmptyTileGroup&) { out += "mid-level lowering requires a nonzero tile count"; },
          [&](const LoweringError::MissingInputType& e) {
            format_to(out, "no tensor type was supplied for graph input {}", to_debug(e.value));
          },
          [&](const LoweringError::MissingShape& e) {
            format_to(out, "graph has no stored shape for value {}", to_debug(e.value));
          },
          [&](const LoweringError::NoCandidate& e) {
            format_to(out, "operation {} has no legal format candidate", to_debug(e.operation));
            // The colon belongs to the reason, so a message without one ends after "candidate" and
            // has no dangling separator.
            if (!e.reason.empty()) format_to(out, ": {}", e.reason);
          },
          [&](const LoweringError::InsufficientMemory& e) {
            // The standard peak and the package support are printed as two numbers and not as a
            // sum, so the reader can tell what the tensors need from what is set aside. The
            // arguments must stay in the order of the placeholders, since nothing but position
            // links them.
            format_to(out,
                      "operation {} has no candidate within tile SRAM (smallest rejected peak: standard {} "
                      "bytes plus {} bytes package support, interleaved {} bytes, simultaneous tensor total "
                      "{} bytes, contiguous-standard overflow {} bytes)",
                      to_debug(e.operation), e.standard, e.standard_reservation, e.interleaved, e.total,
                      e.standard_contiguous_overflow);
          },
          [&](const LoweringError::UnsupportedGemmBatching& e) {
            format_to(out,
                      "GEMM operation {} has per-batch right operands; only weights broadcast across every "
                      "batch dimension are currently supported",
                      to_debug(e.operation));
          },
          [&](const LoweringError::UnknownValue& e) {
            // lower returns this when a graph output has no entry in the value map after all
            // operations were lowered. The wording marks it as an internal error, unlike the
            // messages about missing input types or memory.
            format_to(out, "internal lowering error: value {} is unavailable", to_debug(e.value));
          },
      },
      error);
}

void debug_fmt(std::string& out, const LoweringError& error) {
  using vez_base::debug_tuple;
  // For NoCandidate only the operation is printed here; its reason text appears in the display
  // form alone.
  std::visit(vez_base::Overloaded{
                 [&](const LoweringError::EmptyTileGroup&) { out += "EmptyTileGroup"; },
                 [&](const LoweringError::MissingInputType& e) { debug_tuple(out, "MissingInputType", e.value); },
                 [&](const LoweringError::MissingShape& e) { debug_tuple(out, "MissingShape", e.value); },
                 [&](const LoweringError::NoCandidate& e) { debug_tuple(out, "NoCandidate", e.operation); },
                 [&](const LoweringError::InsufficientMemory& e) {
                   // A record and not a tuple, because five of the six fields are sizes that could
                   // not be told apart without their names.
                   vez_base::debug_record(out, "InsufficientMemory", "operation", e.operation, "standard", e.standard,
                                          "standard_reservation", e.standard_reservation, "interleaved", e.interleaved,
                                          "total", e.total, "standard_contiguous_overflow",
                                          e.standard_contiguous_overflow);
                 },
                 [&](const LoweringError::UnsupportedGemmBatching& e) {
                   debug_tuple(out, "UnsupportedGemmBatching", e.operation);
                 },
                 [&](const LoweringError::UnknownValue& e) { debug_tuple(out, "UnknownValue", e.value); },
             },
             error);
}

}  // namespace vez_codegen::mid
