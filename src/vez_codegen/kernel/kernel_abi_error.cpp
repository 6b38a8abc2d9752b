/*
 * Renders a KernelAbiError as text in two forms: a sentence for people and a record-like form
 * naming the alternative and its fields. Both functions append to the caller's string and leave
 * what it already holds in place. Each visits the variant with one handler per alternative and no
 * catch-all, so a new alternative stops both from compiling until it has its own text.
 */
#include "vez_codegen/kernel/kernel_abi_error.hpp"

#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::kernel {

void display_fmt(std::string& out, const KernelAbiError& error) {
  using vez_base::format_to;
  using E = KernelAbiError;
  // The tests compare these sentences word for word, so a change of wording must be made there
  // too.
  std::visit(vez_base::Overloaded{
                 [&](const E::RequirementMismatch&) {
                   out += "kernel requirements do not match the tile-kernel family";
                 },
                 [&](const E::PointerArity& e) {
                   // The found count comes first in the sentence, though the struct declares
                   // expected first: expected 3 and actual 2 reads "has 2 pointer operands, ABI
                   // requires 3".
                   format_to(out, "kernel run has {} pointer operands, ABI requires {}", e.actual, e.expected);
                 },
                 [&](const E::FragmentedOperand& e) {
                   format_to(out, "kernel operand {} is fragmented into multiple views", e.position);
                 },
                 [&](const E::Unavailable& e) {
                   // The pointer must not be null here; unavailable_kernel fills it with a copy of
                   // the spec.
                   format_to(out, "kernel {} has no device implementation", vez_base::to_debug(*e.kernel));
                 },
                 [&](const E::MissingGemmRows&) { out += "GEMM output view does not have a matrix row axis"; },
                 [&](const E::ElementCountOverflow&) { out += "kernel element count overflowed"; },
                 [&](const E::UnplannedGemmRows& e) {
                   format_to(out, "GEMM row count {} is not present in the compilation plan", e.rows);
                 },
                 [&](const E::UnsupportedElementCount& e) {
                   // The divisor precedes the count, the reverse of the struct's field order.
                   format_to(out, "kernel {} requires an element count divisible by {}, got {}", e.symbol,
                             e.divisor, e.count);
                 },
                 [&](const E::AttentionBlockShapes& e) {
                   // The quantity must be a plural noun to fit the sentence, as in "need 3
                   // distinct query row counts, more than the 2 one worklet can express".
                   format_to(out, "attention blocks need {} distinct {}, more than the {} one worklet can express",
                             e.count, e.quantity, e.limit);
                 },
             },
             error);
}

void debug_fmt(std::string& out, const KernelAbiError& error) {
  using vez_base::debug_record;
  using vez_base::debug_tuple;
  using E = KernelAbiError;
  std::visit(vez_base::Overloaded{
                 [&](const E::RequirementMismatch&) { out += "RequirementMismatch"; },
                 [&](const E::PointerArity& e) {
                   debug_record(out, "PointerArity", "expected", e.expected, "actual", e.actual);
                 },
                 [&](const E::FragmentedOperand& e) { debug_tuple(out, "FragmentedOperand", e.position); },
                 [&](const E::Unavailable& e) { debug_tuple(out, "Unavailable", *e.kernel); },
                 [&](const E::MissingGemmRows&) { out += "MissingGemmRows"; },
                 [&](const E::ElementCountOverflow&) { out += "ElementCountOverflow"; },
                 [&](const E::UnplannedGemmRows& e) { debug_tuple(out, "UnplannedGemmRows", e.rows); },
                 [&](const E::UnsupportedElementCount& e) {
                   debug_record(out, "UnsupportedElementCount", "symbol", e.symbol, "count", e.count, "divisor",
                                e.divisor);
                 },
                 [&](const E::AttentionBlockShapes& e) {
                   debug_record(out, "AttentionBlockShapes", "quantity", e.quantity, "count", e.count, "limit",
                                e.limit);
                 },
             },
             error);
}

}  // namespace vez_codegen::kernel
