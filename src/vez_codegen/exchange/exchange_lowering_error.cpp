/*
 * Turns exchange lowering errors into text, once as a message for readers and once as a variant
 * name for debugging. Both functions append to the caller's string without clearing it, and both
 * visit the error with one handler per alternative. An alternative added to the error needs a
 * handler in each of them, or the visit does not compile.
 */
#include "vez_codegen/exchange/exchange_lowering_error.hpp"

#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::exchange {

// The two alternatives that wrap another error print only that error's own message, with no
// prefix, so the text does not show which layer passed it on.
void display_fmt(std::string& out, const ExchangeLoweringError& error) {
  using E = ExchangeLoweringError;
  std::visit(vez_base::Overloaded{
                 [&](const E::Exchange& e) { vez_base::write_display(out, e.error); },
                 [&](const E::Storage& e) { vez_base::write_display(out, e.error); },
                 [&](const E::UnplacedShard&) { out += "exchange refers to an unplaced shard"; },
                 [&](const E::InvalidDestination&) { out += "exchange destination is not writable"; },
                 [&](const E::UnalignedPayload&) {
                   // One message serves two conditions, an empty payload and a length that is not
                   // a multiple of the word size.
                   out += "exchange payload is not a nonempty whole number of words";
                 },
                 [&](const E::SizeMismatch&) { out += "exchange source and destination byte counts differ"; },
                 [&](const E::Overflow&) { out += "exchange address arithmetic overflowed"; },
                 [&](const E::IncompatibleRepeatRows&) {
                   out += "structured-repeat exchange rows have incompatible shapes";
                 },
                 [&](const E::ReadWriteOverlap&) {
                   out += "exchange phase writes bytes that another of its exchanges reads";
                 },
             },
             error);
}

// Unlike the display form, this keeps the wrapper's name around a nested error, so an Exchange and
// a Storage error remain distinguishable. The other alternatives print their bare name.
void debug_fmt(std::string& out, const ExchangeLoweringError& error) {
  using E = ExchangeLoweringError;
  std::visit(vez_base::Overloaded{
                 [&](const E::Exchange& e) { vez_base::debug_tuple(out, "Exchange", e.error); },
                 [&](const E::Storage& e) { vez_base::debug_tuple(out, "Storage", e.error); },
                 [&](const E::UnplacedShard&) { out += "UnplacedShard"; },
                 [&](const E::InvalidDestination&) { out += "InvalidDestination"; },
                 [&](const E::UnalignedPayload&) { out += "UnalignedPayload"; },
                 [&](const E::SizeMismatch&) { out += "SizeMismatch"; },
                 [&](const E::Overflow&) { out += "Overflow"; },
                 [&](const E::IncompatibleRepeatRows&) { out += "IncompatibleRepeatRows"; },
                 [&](const E::ReadWriteOverlap&) { out += "ReadWriteOverlap"; },
             },
             error);
}

}  // namespace vez_codegen::exchange
