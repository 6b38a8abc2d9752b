/*
 * Turns an ExchangeError into text in two forms: a sentence for people and the alternative's name
 * with its value for debugging. Both functions append to the caller's string and choose the
 * wording by visiting the error's variant. There is no catch-all lambda, so a new alternative
 * needs a branch in both visits before this compiles.
 */
#include "vez_exchange/error.hpp"

#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_exchange {

void display_fmt(std::string& out, const ExchangeError& error) {
  using E = ExchangeError;
  std::visit(vez_base::Overloaded{
                 [&](const E::Tile& e) { vez_base::format_to(out, "logical tile {} is out of range", e.tile); },
                 [&](const E::DuplicateTile&) { out += "exchange endpoints must be distinct"; },
                 [&](const E::Count& e) {
                   // The upper bound is taken from the shared constant; a count of 4149 reads
                   // "exchange count 4149 is outside 1..=4148".
                   vez_base::format_to(out, "exchange count {} is outside 1..={}", e.count, max_exchange_count);
                 },
                 [&](const E::ReceiverSet&) { out += "invalid multicast receiver set"; },
                 [&](const E::Schedule& e) {
                   vez_base::format_to(out, "exchange schedule is not encodable: {}", e.text);
                 },
                 [&](const E::Address& e) {
                   vez_base::format_to(out, "tile address 0x{:x} is not encodable", e.address);
                 },
                 [&](const E::HostPacket&) { out += "host exchange address or length is not encodable"; },
             },
             error.kind);
}

// Alternatives without a value append their bare name, while the others pass name and value to
// debug_tuple.
void debug_fmt(std::string& out, const ExchangeError& error) {
  using E = ExchangeError;
  std::visit(vez_base::Overloaded{
                 [&](const E::Tile& e) { vez_base::debug_tuple(out, "Tile", e.tile); },
                 [&](const E::DuplicateTile&) { out += "DuplicateTile"; },
                 [&](const E::Count& e) { vez_base::debug_tuple(out, "Count", e.count); },
                 [&](const E::ReceiverSet&) { out += "ReceiverSet"; },
                 [&](const E::Schedule& e) { vez_base::debug_tuple(out, "Schedule", e.text); },
                 [&](const E::Address& e) { vez_base::debug_tuple(out, "Address", e.address); },
                 [&](const E::HostPacket&) { out += "HostPacket"; },
             },
             error.kind);
}

}  // namespace vez_exchange
