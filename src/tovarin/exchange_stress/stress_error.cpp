/*
 * Turns a StressError into text, either for the user or for debugging. Both functions visit the
 * variant and append to the caller's string without clearing it. The fixed kinds share one table
 * of texts, while the other alternatives add their own number or pass on the text of the error
 * they hold.
 */
#include "tovarin/exchange_stress/stress_error.hpp"

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace tovarin::exchange_stress {

namespace {

using Kind = StressError::Kind;

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new Kind. The empty string after it is reached only by a value outside the enumeration.
std::string text(Kind kind) {
  switch (kind) {
    case Kind::CasesZero: return "--exchange-cases must be nonzero";
    case Kind::MaxWordsRange:
      // The limit is formatted from the exchange library's constant, so the message follows it if
      // it changes.
      return vez_base::format("--exchange-max-words must be in 1..={}", vez_exchange::max_exchange_count);
    case Kind::ComputeDelayZero: return "--exchange-compute-delay must be nonzero";
    case Kind::AllocationOverflow: return "test allocation overflow";
    case Kind::RowSizeOverflow: return "row size overflow";
    case Kind::RowAddressOverflow: return "row address overflow";
    case Kind::Integer: return vez_base::TryFromIntError::text;
  }
  return "";
}

}  // namespace

void display_fmt(std::string& out, const StressError& error) {
  // There is one lambda per alternative and no catch-all: a new alternative does not compile until
  // it is given a text here and in debug_fmt.
  std::visit(vez_base::Overloaded{
                 [&](const StressError::Fixed& e) { out += text(e.kind); },
                 [&](const StressError::DataExhausted& e) {
                   vez_base::format_to(
                       out, "random stress data exhausted tile {}; reduce --exchange-cases or --exchange-max-words",
                       e.tile);
                 },
                 [&](const StressError::RowRegion& e) {
                   vez_base::format_to(out, "{} stress cases exceed the exchange-row test region", e.cases);
                 },
                 [&](const StressError::Exchange& e) { out += vez_base::to_display(e.error); },
                 [&](const StressError::Package& e) { out += e.message; },
             },
             error);
}

void debug_fmt(std::string& out, const StressError& error) {
  // A fixed kind is shown by its message, not by the enumerator's name.
  std::visit(vez_base::Overloaded{
                 [&](const StressError::Fixed& e) { vez_base::debug_tuple(out, "Fixed", text(e.kind)); },
                 [&](const StressError::DataExhausted& e) { vez_base::debug_record(out, "DataExhausted", "tile", e.tile); },
                 [&](const StressError::RowRegion& e) { vez_base::debug_record(out, "RowRegion", "cases", e.cases); },
                 [&](const StressError::Exchange& e) { vez_base::debug_tuple(out, "Exchange", e.error); },
                 [&](const StressError::Package& e) { vez_base::debug_tuple(out, "Package", e.message); },
             },
             error);
}

}  // namespace tovarin::exchange_stress
