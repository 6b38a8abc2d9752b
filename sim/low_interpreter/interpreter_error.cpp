/*
 * Turns an InterpreterError into text in two forms, a readable sentence and a structured form that
 * names the alternative and its fields. Both functions append to the caller's string and choose
 * the text by visiting the variant, so an alternative added to the error needs an arm in each of
 * them.
 */
#include "sim/low_interpreter/interpreter_error.hpp"

#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_sim {

using vez_base::Overloaded;

void display_fmt(std::string& out, const InterpreterError& error) {
  using E = InterpreterError;
  // The cast exposes the std::variant base that InterpreterError derives from. No arm takes a
  // generic parameter, so an alternative without an arm of its own stops the build instead of
  // printing nothing.
  std::visit(vez_base::Overloaded{
                 [&](const E::UnsupportedKernel& e) { out += vez_base::format("no model runs kernel {}", e.kernel); },
                 [&](const E::Kernel& e) { out += vez_base::format("kernel {} faulted: {}", e.kernel, e.fault); },
                 [&](const E::Storage& e) { out += vez_base::format("invalid tensor storage view: {}", e.error); },
                 [&](const E::ExchangeSizeMismatch& e) {
                   // The error carries only the phase, so the text cannot tell which transfer of
                   // the phase differed.
                   out += vez_base::format("exchange phase {} moves views of different sizes", e.phase);
                 },
                 [&](const E::HostTensorSize& e) {
                   // With value 3, expected 64 and given 60 this reads "value 3 holds 64 elements,
                   // the host tensor 60".
                   out += vez_base::format("value {} holds {} elements, the host tensor {}", e.value, e.expected, e.given);
                 },
                 [&](const E::UnknownValue& e) { out += vez_base::format("value {} has no shards", e.value); },
                 [&](const E::Placement& e) { out += vez_base::format("placement failed: {}", e.error); },
                 [&](const E::ExchangeLowering& e) {
                   out += vez_base::format("exchange lowering failed: {}", e.error);
                 },
                 [&](const E::Fabric& e) {
                   out += vez_base::format("exchange phase {} faulted on the fabric: {}", e.phase, e.fault);
                 },
                 [&](const E::ShardAddress& e) {
                   out += vez_base::format("shard {} has no address inside tile memory", e.shard);
                 },
             },
             static_cast<const E::variant&>(error));
}

void debug_fmt(std::string& out, const InterpreterError& error) {
  using E = InterpreterError;
  // Alternatives with one field print as a tuple without a field name, those with several as a
  // record.
  std::visit(vez_base::Overloaded{
                 [&](const E::UnsupportedKernel& e) { vez_base::debug_tuple(out, "UnsupportedKernel", e.kernel); },
                 [&](const E::Kernel& e) { vez_base::debug_record(out, "Kernel", "kernel", e.kernel, "fault", e.fault); },
                 [&](const E::Storage& e) { vez_base::debug_tuple(out, "Storage", e.error); },
                 [&](const E::ExchangeSizeMismatch& e) { vez_base::debug_tuple(out, "ExchangeSizeMismatch", e.phase); },
                 [&](const E::HostTensorSize& e) {
                   // Each field name goes directly before its value, so names and values have to
                   // be kept in pairs.
                   vez_base::debug_record(out, "HostTensorSize", "value", e.value, "expected", e.expected, "given",
                                          e.given);
                 },
                 [&](const E::UnknownValue& e) { vez_base::debug_tuple(out, "UnknownValue", e.value); },
                 [&](const E::Placement& e) { vez_base::debug_tuple(out, "Placement", e.error); },
                 [&](const E::ExchangeLowering& e) { vez_base::debug_tuple(out, "ExchangeLowering", e.error); },
                 [&](const E::Fabric& e) { vez_base::debug_record(out, "Fabric", "phase", e.phase, "fault", e.fault); },
                 [&](const E::ShardAddress& e) { vez_base::debug_tuple(out, "ShardAddress", e.shard); },
             },
             static_cast<const E::variant&>(error));
}

}  // namespace vez_sim
